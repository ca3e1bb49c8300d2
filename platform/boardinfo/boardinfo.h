/* Board information: product id and product name from the board data in
 * the boot environment. */
#ifndef BOARDINFO_H
#define BOARDINFO_H

#ifdef __cplusplus
extern "C" {
#endif

#define BSD_PRODUCT_ID_LEN 128
#define BSD_PRODUCT_NAME_LEN 32
#define BSD_PRODUCT_NAME_DEFAULT "Home Gateway"

/* Fills buf (BSD_PRODUCT_ID_LEN bytes) with the PRODUCT_ID boot variable,
 * "" when missing. Returns 0. */
int BSDProductIdGet(char *buf);
/* Fills buf (BSD_PRODUCT_NAME_LEN bytes) with the PRODUCT_NAME boot
 * variable, or BSD_PRODUCT_NAME_DEFAULT when it is missing. Returns 0. */
int BSDProductNameGet(char *buf);

#ifdef __cplusplus
}
#endif

#endif
