/* The user-space layer's leak check after a module's unload (or a failed
 * load): every facility that still holds something, in one text. */
#ifndef KL_LEFTOVERS_H
#define KL_LEFTOVERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* "" when nothing is held; otherwise the non-zero counts, e.g.
 * "mem 2, timers 1". The text stays valid until the next call. */
const char *kl_leftovers(void);

#ifdef __cplusplus
}
#endif

#endif
