// SPDX-License-Identifier: GPL-2.0
/*
 * labparts: named partitions on the lab's simulated NAND.
 *
 * The lab kernel has no command-line partition parser, and the NAND
 * simulator's device is itself a partition, so partitions cannot be added
 * from user space. This module adds them from a layout given as a module
 * parameter:
 *
 *   layout=NAME:SIZE[@OFFSET],...
 *
 * SIZE and OFFSET take the suffixes K, M and G; SIZE "-" takes the rest of
 * the device. Without an offset a partition starts where the previous one
 * ends. Offsets and sizes must be multiples of the erase block.
 *
 * The module also emulates power cuts on the chip (powercut.c).
 */
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "chip.h"
#include "powercut.h"

#define LABPARTS_MAX 16

static int mtd;
module_param(mtd, int, 0444);
MODULE_PARM_DESC(mtd, "index of the MTD device to partition (default 0)");

/* The lab's partitions (lab/chip.env). */
static char *layout = LAB_CHIP_LAYOUT;
module_param(layout, charp, 0444);
MODULE_PARM_DESC(layout, "partitions as NAME:SIZE[@OFFSET],... (SIZE - for the rest)");

static struct mtd_info *parent;
static char *layout_copy;
static int added[LABPARTS_MAX];
static int nadded;

static void labparts_remove(void)
{
	while (nadded > 0) {
		int index = added[--nadded];

		if (mtd_del_partition(parent, index))
			pr_warn("labparts: cannot remove mtd%d\n", index);
	}
}

static int labparts_parse_size(const char *text, u64 *value)
{
	char *end;

	*value = memparse(text, &end);
	if (end == text || *end != '\0')
		return -EINVAL;
	return 0;
}

static int labparts_add(char *entry, u64 *next)
{
	char *name = entry;
	char *size_text = strchr(entry, ':');
	char *offset_text;
	u64 size, offset = *next;
	struct mtd_info *child;
	int ret;

	if (!size_text || size_text == entry) {
		pr_err("labparts: bad entry \"%s\"\n", entry);
		return -EINVAL;
	}
	*size_text++ = '\0';
	offset_text = strchr(size_text, '@');
	if (offset_text) {
		*offset_text++ = '\0';
		if (labparts_parse_size(offset_text, &offset)) {
			pr_err("labparts: bad offset for \"%s\"\n", name);
			return -EINVAL;
		}
	}
	if (offset >= parent->size) {
		pr_err("labparts: \"%s\" starts beyond the device\n", name);
		return -EINVAL;
	}
	if (strcmp(size_text, "-") == 0) {
		size = parent->size - offset;
	} else if (labparts_parse_size(size_text, &size) || size == 0) {
		pr_err("labparts: bad size for \"%s\"\n", name);
		return -EINVAL;
	}
	if (size > parent->size - offset) {
		pr_err("labparts: \"%s\" does not fit on the device\n", name);
		return -ENOSPC;
	}
	if (do_div(offset, parent->erasesize) || do_div(size, parent->erasesize)) {
		pr_err("labparts: \"%s\" is not aligned to erase blocks\n", name);
		return -EINVAL;
	}
	offset *= parent->erasesize;
	size *= parent->erasesize;

	if (nadded == LABPARTS_MAX) {
		pr_err("labparts: more than %d partitions\n", LABPARTS_MAX);
		return -E2BIG;
	}
	child = get_mtd_device_nm(name);
	if (!IS_ERR(child)) {
		put_mtd_device(child);
		pr_err("labparts: a partition \"%s\" exists already\n", name);
		return -EEXIST;
	}
	ret = mtd_add_partition(parent, name, offset, size);
	if (ret) {
		pr_err("labparts: cannot add \"%s\" (%d)\n", name, ret);
		return ret;
	}
	child = get_mtd_device_nm(name);
	if (IS_ERR(child)) {
		pr_err("labparts: \"%s\" added but not found\n", name);
		return PTR_ERR(child);
	}
	added[nadded++] = child->index;
	put_mtd_device(child);
	*next = offset + size;
	return 0;
}

static int __init labparts_init(void)
{
	char *rest, *entry;
	u64 next = 0;
	int ret = 0;

	parent = get_mtd_device(NULL, mtd);
	if (IS_ERR(parent)) {
		pr_err("labparts: no mtd%d\n", mtd);
		return PTR_ERR(parent);
	}
	layout_copy = kstrdup(layout, GFP_KERNEL);
	if (!layout_copy) {
		put_mtd_device(parent);
		return -ENOMEM;
	}
	rest = layout_copy;
	while ((entry = strsep(&rest, ",")) != NULL) {
		if (*entry == '\0')
			continue;
		ret = labparts_add(entry, &next);
		if (ret)
			break;
	}
	if (!ret)
		ret = labparts_powercut_init(parent);
	if (ret) {
		labparts_remove();
		kfree(layout_copy);
		put_mtd_device(parent);
		return ret;
	}
	return 0;
}

static void __exit labparts_exit(void)
{
	labparts_powercut_exit();
	labparts_remove();
	kfree(layout_copy);
	put_mtd_device(parent);
}

module_init(labparts_init);
module_exit(labparts_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Named partitions and power cuts on the lab's simulated NAND");
