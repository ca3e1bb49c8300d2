/* Bottom-half exclusion. The target is uniprocessor: process-context code
 * that shares tables with hooks and timers keeps bottom halves disabled. */
#ifndef KL_BH_H
#define KL_BH_H

#ifdef __cplusplus
extern "C" {
#endif

void kl_local_bh_disable(void);
void kl_local_bh_enable(void);

/* ---- user-space model ---- */
/* Current nesting depth; timers never run while it is above 0. */
int kl_bh_depth(void);

#ifdef __cplusplus
}
#endif

#endif
