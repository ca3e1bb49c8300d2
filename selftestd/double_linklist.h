// Intrusive doubly linked list: the nodes are the objects themselves, and the
// list never allocates, copies or deletes them.
#ifndef SELFTESTD_DOUBLE_LINKLIST_H
#define SELFTESTD_DOUBLE_LINKLIST_H

#include "qel_object.h"

class Double_Linklist_Node : public Qel_Object {
 public:
  Double_Linklist_Node* get_next() const { return m_next; }
  Double_Linklist_Node* get_prev() const { return m_prev; }
  qel_ret_t set_next(Double_Linklist_Node* n) {
    m_next = n;
    return 0;
  }
  qel_ret_t set_prev(Double_Linklist_Node* n) {
    m_prev = n;
    return 0;
  }
  bool is_free() const { return !m_next && !m_prev; }

 private:
  Double_Linklist_Node* m_next = nullptr;
  Double_Linklist_Node* m_prev = nullptr;
};

class Double_Linklist : public Qel_Object {
 public:
  virtual qel_ret_t add(Double_Linklist_Node* node);
  virtual qel_ret_t insert_after(Double_Linklist_Node* node, Double_Linklist_Node* after);
  virtual qel_ret_t add_first(Double_Linklist_Node* node);
  virtual qel_ret_t add_last(Double_Linklist_Node* node);
  virtual qel_ret_t append_list(Double_Linklist* other);
  virtual qel_ret_t check_integrity();

  qel_ret_t remove(Double_Linklist_Node* node, qel_bool forward);
  Double_Linklist_Node* get_first() const { return m_first; }
  Double_Linklist_Node* get_last() const { return m_last; }
  qel_u32 get_count() const { return m_count; }
  Double_Linklist_Node* get_current() const { return m_current; }
  void set_current_first() { m_current = m_first; }
  void set_current_last() { m_current = m_last; }
  Double_Linklist_Node* peek_next() const { return m_current ? m_current->get_next() : m_first; }
  Double_Linklist_Node* peek_prev() const { return m_current ? m_current->get_prev() : m_last; }
  Double_Linklist_Node* move_next() { return m_current = peek_next(); }
  Double_Linklist_Node* move_prev() { return m_current = peek_prev(); }
  qel_ret_t get_index(Double_Linklist_Node* node, qel_u32* out) const;
  Double_Linklist_Node* get_at(qel_u32 index) const;
  qel_ret_t remove_current();
  void clear();

  static qel_ret_t link_nodes(Double_Linklist_Node* a, Double_Linklist_Node* b);
  static qel_ret_t unlink_nodes(Double_Linklist_Node* a, Double_Linklist_Node* b);

 private:
  // Finds node from the head; counts the steps into *steps when given.
  qel_ret_t search(const Double_Linklist_Node* node, qel_u32* steps) const;
  void insert_between(Double_Linklist_Node* node, Double_Linklist_Node* prev,
                      Double_Linklist_Node* next);
  void unlink(Double_Linklist_Node* node);

  qel_u32 m_count = 0;
  Double_Linklist_Node* m_last = nullptr;
  Double_Linklist_Node* m_first = nullptr;
  Double_Linklist_Node* m_current = nullptr;
};

#endif
