/* The parameter tree: objects and parameters below InternetGatewayDevice,
 * built from param.xml at start-up, with the instances of multi-instance
 * objects read from the device and the role names of param.xml. After
 * start-up the tree is guarded by tree_lock. */
#ifndef AGENT_ENGINE_TRF_PARAM_H
#define AGENT_ENGINE_TRF_PARAM_H

#include <stddef.h>
#include <stdint.h>

struct TR_param;

struct TR_object {
  char name[28];        /* object name, instance number, or "0" for a template */
  int32_t rw;           /* 0 fixed; else AddObject/DeleteObject; 2 instances read from the device */
  int32_t max;          /* instance-list entries and AddObject limit */
  int32_t locate[4];    /* instance numbers along the path, outermost first */
  int32_t range_start;  /* first instance number this template covers; 0 none */
  int32_t range_end;
  TR_param *param;      /* parameters, list order: first, then last-added first */
  TR_object *parent;
  TR_object *next_layer; /* first child */
  TR_object *next;       /* next sibling */
  TR_object *alt_template; /* first children only: second template for other numbers */
  char obj_dev_func[30];
  char obj_instance_func[30];
};

struct TR_param {
  char name[60];
  char type;            /* 'B' base64, 'b' boolean, 'd' dateTime, 'i' int, 's' string, 'u' unsignedInt */
  int32_t rw;           /* 0 read-only, 1 write-only, else read-write */
  int32_t noti_default; /* 0 */
  int32_t noti;         /* 0 off, 1 passive, 2 active */
  int32_t noti_rw;      /* 0: the ACS may not change noti */
  char *dev_func;       /* getter (and setter without set_func); may carry '#' arguments */
  char *set_func;       /* or NULL */
  char *noti_op;        /* notification sources, or NULL */
  char access_list[68];
  TR_param *next;
  TR_object *parent;
  int32_t range_base;   /* range_start of the nearest ranged object above, or 0 */
};

#define ROLE_TEXT 100

extern TR_object root;

/* Role texts of param.xml (empty until read). */
extern char dev_lib_path[ROLE_TEXT];
extern char first_install_func[ROLE_TEXT];
extern char manu_dev_func[ROLE_TEXT];
extern char oui_dev_func[ROLE_TEXT];
extern char class_dev_func[ROLE_TEXT];
extern char serial_dev_func[ROLE_TEXT];
extern char product_id_dev_func[ROLE_TEXT];
extern char pk_dev_func[ROLE_TEXT];
extern char get_upfig[ROLE_TEXT];
extern char get_uplog[ROLE_TEXT];
extern char dev_sysflashsizeget_func[ROLE_TEXT];
extern char dev_killallapps_func[ROLE_TEXT];
extern char dev_parseimagedata_func[ROLE_TEXT];
extern char dev_download_func[ROLE_TEXT];
extern char dev_writestreamtoflash_func[ROLE_TEXT];
extern char dev_backupconfig_func[ROLE_TEXT];
extern char dev_writestreamtoflash_web_func[ROLE_TEXT];
extern char dev_flashimage_func[ROLE_TEXT];
extern char dev_reboot_func[ROLE_TEXT];
extern char ca_cert_path[ROLE_TEXT];
extern char client_cert_path[ROLE_TEXT];
extern char client_key_path[ROLE_TEXT];
extern char wan_dev_func[ROLE_TEXT];
extern char dev_sys_cmd[ROLE_TEXT];
extern char dev_factoryreset_func[ROLE_TEXT];
extern char dev_diagnostic_func[ROLE_TEXT];
extern char dev_asd_save[ROLE_TEXT];
extern char dev_bootstrap_flag[ROLE_TEXT];
extern char dev_boot_flag[ROLE_TEXT];
extern char dev_setfirstusedate[ROLE_TEXT];
extern char dev_getagentconf_func[ROLE_TEXT];
extern char dev_setagentconf_func[ROLE_TEXT];
extern char dev_gettr069conf_func[ROLE_TEXT];
extern char dev_settr069conf_func[ROLE_TEXT];
extern char dev_ktpsendcmd_func[ROLE_TEXT];
extern char dev_applycmd_func[ROLE_TEXT];
extern char dev_saveconfig_func[ROLE_TEXT];
extern char dev_mserv_url_func[ROLE_TEXT];
extern char dev_mserv_crurl_func[ROLE_TEXT];
extern char dev_mserv_cruser_func[ROLE_TEXT];
extern char dev_mserv_crpass_func[ROLE_TEXT];
extern char dev_mserv_pass_func[ROLE_TEXT];
extern char dev_mserv_pienable_func[ROLE_TEXT];
extern char dev_mserv_piinterval_func[ROLE_TEXT];
extern char dev_mserv_upgradesmanaged_func[ROLE_TEXT];
extern char dev_mserv_username_func[ROLE_TEXT];

/* Builds the tree from param_conf_path, reads the instances, attri.conf and
 * writes noti.conf; 0 or -1. */
int init_object_tree();

/* Builds the tree under root from a param.xml text (the reading steps of
 * init_object_tree without the file, instances and attributes); 0 or -1.
 * The roles are read too. */
int load_param_xml(const char *text, size_t len);

/* Frees every object and parameter below root and clears the role texts. */
void free_object_tree();

/* The node of a path: a TR_object for a path ending in '.', a TR_param
 * otherwise, root for NULL; NULL when there is none. */
void *param_search(const char *path);
/* Typed forms of the same look-up (NULL when the path names the other kind). */
TR_object *object_search(const char *path);
TR_param *parameter_search(const char *path);

/* Reads the role elements of the parsed document; 0 or -1. */
int get_dev_func_name();

/* Instances. */
int add_object_tree(int number, TR_object *obj);
int add_sub_object(TR_object *tmpl, TR_object *obj, TR_object *parent, int number);
void del_object(TR_object *obj, TR_object *instance);
int del_attri_conf(const char *path);
int init_multi_obj(TR_object *obj);
int renew_object_tree(TR_object *obj);
/* Reads from the device the tables a requested name passes through: every
 * table above it (the name's instances are looked for afresh) and, for an
 * object path, the object itself when it is a table; below: also every
 * table under that object. Instances still listed are kept as they are. */
void renew_tables(const char *name, bool below);
/* While one lives (a request under tree_lock), each table is read at most
 * once, however many of the request's names pass through it. */
struct TableRenewals {
  TableRenewals();
  ~TableRenewals();
  TableRenewals(const TableRenewals &) = delete;
  TableRenewals &operator=(const TableRenewals &) = delete;
};
int dev_object_func(int *list, const char *name, int *locate);
void free_param_list(TR_param *first);
void free_object_subtree(TR_object *obj);

#endif
