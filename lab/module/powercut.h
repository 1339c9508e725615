/* SPDX-License-Identifier: GPL-2.0 */
#ifndef LABPARTS_POWERCUT_H
#define LABPARTS_POWERCUT_H

struct mtd_info;

/* Wraps the operations of the chip under MTD (its master device). */
int labparts_powercut_init(struct mtd_info *mtd);
/* Gives the chip its own operations back. */
void labparts_powercut_exit(void);

#endif
