/* The interface state machine an access point and a WDS link share: the
 * walk from WL_IF_DOWN through creation and configuration to WL_IF_UP, and
 * back down. Each manager fills in the steps that touch its device. */
#ifndef WL_IF_WALK_H
#define WL_IF_WALK_H

#include <stdint.h>

struct Instance_s;

struct WlIfWalk {
  const char *kind;  /* "Ap" or "Wds", for the same-state line */
  uint32_t *state;   /* the record's if_state */
  bool enabled;
  /* The manager's ChangeState, through which the nested steps go. */
  int (*change)(Instance_s *inst, uint32_t state);
  int (*read_config)(Instance_s *inst);
  int (*create)(Instance_s *inst);    /* 0 done */
  int (*configure)(Instance_s *inst); /* 0 done */
  void (*clear_up)(Instance_s *inst); /* clears the interface's up flag */
  int (*go_down)(Instance_s *inst);   /* the whole step to WL_IF_DOWN */
  int (*raise)(Instance_s *inst);     /* from WL_IF_UPPING to WL_IF_UP */
};

/* Moves the interface of inst to target: 0 reached or already held, 1
 * refused or a step failed, else what go_down answers. */
int WlIfMove(Instance_s *inst, const WlIfWalk &walk, uint32_t target);

#endif
