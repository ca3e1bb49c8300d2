// Root class and the unit classes: a unit is started with an argument object,
// shut down, and answers an id and a started flag.
#ifndef SELFTESTD_QEL_OBJECT_H
#define SELFTESTD_QEL_OBJECT_H

#include <atomic>

#include "qel_trace.h"
#include "qel_types.h"

class Qel_Object {
 public:
  virtual ~Qel_Object() = default;
};

class Qel_Unit_Intf : public Qel_Object {
 public:
  virtual qel_ret_t start(const Qel_Object* args) = 0;
  virtual qel_ret_t shut_down() = 0;
  virtual qel_unit_id get_id() = 0;
  virtual qel_bool is_started() = 0;
  virtual qel_ret_t get_status() = 0;
};

class Qel_Unit : public Qel_Unit_Intf {
 public:
  Qel_Unit() { QEL_TRACE(QEL_MOD_BOOT, "Qel_Unit::Qel_Unit()"); }
  ~Qel_Unit() override { QEL_TRACE(QEL_MOD_BOOT, "virtual Qel_Unit::~Qel_Unit()"); }
  qel_unit_id get_id() override {
    QEL_TRACE(QEL_MOD_BOOT, "virtual qel_unit_id Qel_Unit::get_id()");
    return m_id;
  }
  qel_bool is_started() override {
    QEL_TRACE(QEL_MOD_BOOT, "virtual qel_bool Qel_Unit::is_started()");
    return m_started.load();
  }
  qel_ret_t get_status() override { return 0; }

 protected:
  // Read by the unit's own thread while the owner's thread writes it.
  std::atomic<qel_i32> m_started{0};
  qel_unit_id m_id = 0;
};

#endif
