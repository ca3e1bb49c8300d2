// Process-wide settings, paths, locks and the globals shared with the device
// layer; plain definitions, so any part of the engine can link them alone.
#include "settings.h"

#include "dev_func.h"
#include "gw/root.h"
#include "init.h"
#include "logger.h"

char conf_dir[PATH_TEXT];
char log_dir[PATH_TEXT];
char dl_conf_path[PATH_TEXT];
char attri_conf_path[PATH_TEXT];
char param_conf_path[PATH_TEXT];
char agent_conf_path[PATH_TEXT];
char fr_conf_path[PATH_TEXT];
char diag_conf_path[PATH_TEXT];
char diag_path[PATH_TEXT];
char task_conf_path[PATH_TEXT];
char log_file_path[PATH_TEXT];
char log_file_bak[PATH_TEXT];

std::atomic<int> def_level{3};
std::atomic<int> log_out_mode{0};
std::atomic<int> log_size{30};
std::atomic<int> log_module{0};
char log_ip[16];

pthread_mutex_t tree_lock;
sem_t SEM_SEND;
sem_t SEM_RECV;
sem_t SEM_INFORM;
sem_t SEM_CONNECTED;
sem_t SEM_HANDLER_ABORT;

std::atomic<int> gIGD{0};
std::atomic<unsigned> gReadNumber{0};
std::atomic<unsigned> gGetRequest{0};
std::atomic<int> giSetPerformed{0};
std::atomic<int> giDontStoreConfig{0};
std::atomic<int> auth_status{0};
std::atomic<int> auth_renew{0};

std::string dev_path(const char *device_path) { return gw::path(device_path ? device_path : ""); }
