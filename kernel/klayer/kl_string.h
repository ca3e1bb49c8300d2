/* String and memory helpers the cores use (the kernel's lib/string.c and
 * vsprintf.c offer the same names). */
#ifndef KL_STRING_H
#define KL_STRING_H

#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include <stdio.h>
#include <string.h>
#endif

#endif
