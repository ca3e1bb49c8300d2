/* The product manager of orch (manager "product", fixed instance
 * "product-0"): the router or access-point mode, the DSL and Internet LEDs,
 * and the start of the set-top-box tracker. */
#ifndef PRODUCT_ORCH_H
#define PRODUCT_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateProductOrch(void);

#ifdef __cplusplus
}
#endif

#endif
