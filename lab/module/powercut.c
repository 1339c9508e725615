// SPDX-License-Identifier: GPL-2.0
/*
 * labparts: power cuts on the lab's simulated NAND.
 *
 * The module wraps the program, erase, read and mark-bad operations of the
 * chip under the partitions (the master MTD device of the NAND simulator),
 * so every partition goes through it. It counts program and erase
 * operations: each page a write programs is one, each block an erase wipes
 * is one (a write that starts inside a page, on a sub-page, is neither
 * counted nor torn). Armed with cut=N, the operation that brings the count to N is
 * torn and the power is then down:
 *
 *  - a torn program leaves the page partly programmed: of the bits that
 *    should go from 1 to 0 (data and OOB, the ECC bytes included) a random
 *    part does, the rest stay 1;
 *  - a torn erase erases a random part of the block's pages and leaves the
 *    others as they were;
 *  - with brownout=M, the M operations before the cut fail with -EIO and
 *    do nothing;
 *  - the torn operation and every operation after it (reads and marking a
 *    block bad included) fail with -EIO, and the process doing it is sent
 *    SIGKILL (kernel threads only get the error, 10 ms late, so that one
 *    retrying at once cannot starve the user space that ends the boot).
 *
 * A dip is a brown-out that does not end in a cut: with dip=N, the N
 * counted operations from the first one on fail with -EIO and do nothing,
 * and with every=M again the N from each M-th on (operations 1 to N, M + 1
 * to M + N, ...); the power stays up, reads and marks work throughout.
 *
 * Writing 0 to "down" brings the power back: the chip works again and reads
 * give what the torn pages hold, with the ECC results that gives. The
 * parameters, under /sys/module/labparts/parameters/:
 *
 *   ops       operations counted so far (write 0 to start counting anew)
 *   cut       the operation to tear, counted in ops (0: disarmed)
 *   brownout  operations before the cut that fail first (default 0)
 *   dip       operations of a dip that fail, counted in ops (0: none)
 *   every     a dip again every so many operations (0: the one dip)
 *   seed      seed of the torn bits and pages (same seed, same tearing)
 *   first     first chip erase block whose operations count (default 0)
 *   last      last chip erase block whose operations count (default all);
 *             operations outside first..last are not counted and never
 *             torn, but fail like all others while the power is down
 *   trace     1: the kernel log gets "labparts: op N erase B" for each
 *             counted erase and "labparts: op N program B" for the first of
 *             each run of counted programs in chip block B
 *   down      1 once the power is cut; write 0 for power back
 *   torn      what the cut tore, e.g. "program 1234" (chip page) or
 *             "erase 17" (chip block), with the pages it erased
 *   readback  1: reads work while the power is down (the lab reads the cells
 *             to keep them for the next boot); programs, erases and marks
 *             still fail
 *   failed    operations failed with -EIO so far (brown-out and down)
 *   killed    processes sent SIGKILL so far
 *
 * The chip's time can also be slept, as a controller that moves the data by
 * DMA and waits for the chip's ready line sleeps: with sleep=1 each
 * operation holds the chip (one operation at a time, as on a real chip) for
 * program_us per page programmed, read_us per page read (an OOB read is
 * one) and erase_us per block erased, sleeping (usleep_range) and leaving
 * the CPU to whatever else can run. The lab loads nandsim with its own
 * delays off for this and gives the same times here (lab/init):
 *
 *   sleep       1: the chip's waits sleep (default 0: none here)
 *   program_us  microseconds a page program takes (default 281)
 *   read_us     microseconds a page read takes (default 127)
 *   erase_us    microseconds a block erase takes (default 2000)
 *   slept_us    microseconds slept so far (write 0 to start anew)
 */
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/rawnand.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

#include "powercut.h"

static unsigned int ops;
module_param(ops, uint, 0644);
MODULE_PARM_DESC(ops, "program and erase operations counted so far");

static unsigned int cut;
module_param(cut, uint, 0644);
MODULE_PARM_DESC(cut, "the operation (as counted in ops) that the power cut tears; 0: disarmed");

static unsigned int brownout;
module_param(brownout, uint, 0644);
MODULE_PARM_DESC(brownout, "operations before the cut that fail with EIO");

static unsigned int dip;
module_param(dip, uint, 0644);
MODULE_PARM_DESC(dip, "operations of a dip (a brown-out without a cut) that fail with EIO");

static unsigned int every;
module_param(every, uint, 0644);
MODULE_PARM_DESC(every, "a dip again every so many operations; 0: only the first");

static unsigned int seed = 1;
module_param(seed, uint, 0644);
MODULE_PARM_DESC(seed, "seed of the torn bits and pages");

static unsigned int first;
module_param(first, uint, 0644);
MODULE_PARM_DESC(first, "first chip erase block whose operations are counted");

static unsigned int last = UINT_MAX;
module_param(last, uint, 0644);
MODULE_PARM_DESC(last, "last chip erase block whose operations are counted");

static unsigned int trace;
module_param(trace, uint, 0644);
MODULE_PARM_DESC(trace, "1: log each counted erase and each run of programs in a block");

static unsigned int down;
module_param(down, uint, 0644);
MODULE_PARM_DESC(down, "1 while the power is cut; write 0 for power back");

static char torn[64];
module_param_string(torn, torn, sizeof(torn), 0444);
MODULE_PARM_DESC(torn, "what the last cut tore");

static unsigned int readback;
module_param(readback, uint, 0644);
MODULE_PARM_DESC(readback, "1: reads work while the power is down");

static unsigned int failed;
module_param(failed, uint, 0444);
MODULE_PARM_DESC(failed, "operations failed with EIO");

static unsigned int killed;
module_param(killed, uint, 0444);
MODULE_PARM_DESC(killed, "processes sent SIGKILL");

static unsigned int sleep;
module_param(sleep, uint, 0444);
MODULE_PARM_DESC(sleep, "1: the chip's waits sleep (program_us, read_us, erase_us)");

static unsigned int program_us = 281;
module_param(program_us, uint, 0444);
MODULE_PARM_DESC(program_us, "microseconds a page program sleeps with sleep=1");

static unsigned int read_us = 127;
module_param(read_us, uint, 0444);
MODULE_PARM_DESC(read_us, "microseconds a page read sleeps with sleep=1");

static unsigned int erase_us = 2000;
module_param(erase_us, uint, 0444);
MODULE_PARM_DESC(erase_us, "microseconds a block erase sleeps with sleep=1");

static unsigned long slept_us;
module_param(slept_us, ulong, 0644);
MODULE_PARM_DESC(slept_us, "microseconds the chip's waits slept so far");

static struct mtd_info *chip_mtd;
static int (*real_erase)(struct mtd_info *mtd, struct erase_info *instr);
static int (*real_read_oob)(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops);
static int (*real_write_oob)(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops);
static int (*real_block_markbad)(struct mtd_info *mtd, loff_t ofs);

/* One operation at a time: the count, the cut and the tearing. */
static DEFINE_MUTEX(lock);
/* A page with its OOB, the ECC bytes of a page, a block of such pages. */
static u8 *page_buf;
static u8 *ecc_buf;
static u8 *block_buf;

enum verdict { PASS, TEAR, BROWN, DOWN };

/* The chip's wait for an operation done, slept with the chip held. */
static void chip_wait(unsigned int us)
{
	if (!sleep || !us)
		return;
	usleep_range(us, us + us / 16 + 1);
	WRITE_ONCE(slept_us, READ_ONCE(slept_us) + us);
}

/* xorshift32, seeded from the seed and the operation's number. */
static u32 next_random(u32 *state)
{
	u32 x = *state;

	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	*state = x;
	return x;
}

static u32 random_for(unsigned int op)
{
	u32 state = (seed * 2654435761u) ^ (op * 40503u) ^ 0x5bd1e995u;
	int i;

	if (!state)
		state = 1;
	for (i = 0; i < 4; i++)
		next_random(&state);
	return state;
}

static int dead(void)
{
	WRITE_ONCE(failed, READ_ONCE(failed) + 1);
	if (!(current->flags & PF_KTHREAD)) {
		send_sig(SIGKILL, current, 1);
		WRITE_ONCE(killed, READ_ONCE(killed) + 1);
	} else {
		/*
		 * A kernel thread is not killed and may retry at once (jffs2's
		 * garbage collector does, without ever sleeping): on the one CPU
		 * it would starve the user space that ends the boot after a cut.
		 */
		msleep(10);
	}
	return -EIO;
}

static int browned_out(void)
{
	WRITE_ONCE(failed, READ_ONCE(failed) + 1);
	return -EIO;
}

/* The last counted operation, for the trace. */
static u64 traced_block = U64_MAX;
static int traced_erase;

/* Whether counted operation N falls in a dip. */
static int dipped(unsigned int n)
{
	unsigned int d = READ_ONCE(dip), m = READ_ONCE(every);

	return d && (m ? (n - 1) % m : n - 1) < d;
}

/* Decides the fate of one program or erase on chip block BLOCK; *number is
 * the operation's count when it is counted. */
static enum verdict judge(u64 block, int erase, unsigned int *number)
{
	unsigned int n, at;

	if (READ_ONCE(down))
		return DOWN;
	if (block < READ_ONCE(first) || block > READ_ONCE(last))
		return PASS;
	n = READ_ONCE(ops) + 1;
	WRITE_ONCE(ops, n);
	*number = n;
	if (READ_ONCE(trace) && (erase || traced_erase || block != traced_block))
		pr_info("labparts: op %u %s %llu\n", n, erase ? "erase" : "program", block);
	traced_block = block;
	traced_erase = erase;
	at = READ_ONCE(cut);
	if (at && n == at) {
		WRITE_ONCE(down, 1);
		return TEAR;
	}
	if (at && n < at && at - n <= READ_ONCE(brownout))
		return BROWN;
	if (dipped(n))
		return BROWN;
	return PASS;
}

static u64 block_of(loff_t ofs)
{
	u64 b = ofs;

	do_div(b, chip_mtd->erasesize);
	return b;
}

static int raw_page(loff_t page_ofs, u8 *buf, int write)
{
	struct mtd_oob_ops op = {
		.mode = MTD_OPS_RAW,
		.len = chip_mtd->writesize,
		.ooblen = chip_mtd->oobsize,
		.datbuf = buf,
		.oobbuf = buf + chip_mtd->writesize,
	};

	return write ? real_write_oob(chip_mtd, page_ofs, &op) : real_read_oob(chip_mtd, page_ofs, &op);
}

/* Programs part of what the one-page operation OP would program at TO. */
static void tear_page(loff_t to, struct mtd_oob_ops *op, u32 rnd)
{
	struct nand_chip *chip = mtd_to_nand(chip_mtd);
	u32 ws = chip_mtd->writesize, size = ws + chip_mtd->oobsize;
	u32 col = (u32)to & (ws - 1), keep, i, bit;
	u8 *oob = page_buf + ws;
	u8 want, stay;

	memset(page_buf, 0xff, size);
	if (op->datbuf)
		memcpy(page_buf + col, op->datbuf, op->len);
	if (op->oobbuf) {
		if (op->mode == MTD_OPS_AUTO_OOB)
			mtd_ooblayout_set_databytes(chip_mtd, op->oobbuf, oob, op->ooboffs, op->ooblen);
		else
			memcpy(oob + op->ooboffs, op->oobbuf, op->ooblen);
	}
	if (op->datbuf && op->mode != MTD_OPS_RAW && chip->ecc.calculate) {
		for (i = 0; i < chip->ecc.steps; i++)
			chip->ecc.calculate(chip, page_buf + i * chip->ecc.size,
					    ecc_buf + i * chip->ecc.bytes);
		mtd_ooblayout_set_eccbytes(chip_mtd, ecc_buf, oob, 0, chip->ecc.total);
	}
	/* Each bit that should go to 0 does with the chance keep/16. */
	keep = 1 + next_random(&rnd) % 15;
	for (i = 0; i < size; i++) {
		want = page_buf[i];
		stay = 0;
		for (bit = 0; bit < 8; bit++)
			if (!(want & (1 << bit)) && next_random(&rnd) % 16 >= keep)
				stay |= 1 << bit;
		page_buf[i] = want | stay;
	}
	raw_page(to - col, page_buf, 1);
	snprintf(torn, sizeof(torn), "program %llu (%u/16)", div_u64(to, chip_mtd->writesize),
		 keep);
}

/* Erases a random part of the block at ADDR's pages, keeps the others. */
static void tear_erase(u64 addr, u32 rnd)
{
	u32 pages = chip_mtd->erasesize / chip_mtd->writesize;
	u32 size = chip_mtd->writesize + chip_mtd->oobsize;
	struct erase_info one = { .addr = addr, .len = chip_mtd->erasesize };
	u32 p, gone = 0, chance = 1 + next_random(&rnd) % 15;
	u8 *page;

	for (p = 0; p < pages; p++)
		raw_page(addr + (u64)p * chip_mtd->writesize, block_buf + p * size, 0);
	real_erase(chip_mtd, &one);
	for (p = 0; p < pages; p++) {
		page = block_buf + p * size;
		if (next_random(&rnd) % 16 < chance) {
			gone++;
			continue;
		}
		if (memchr_inv(page, 0xff, size))
			raw_page(addr + (u64)p * chip_mtd->writesize, page, 1);
	}
	snprintf(torn, sizeof(torn), "erase %llu (%u/%u pages)", block_of(addr), gone, pages);
}

/* Pages an operation touches: those its data covers, or the one whose OOB alone it reads. */
static unsigned int pages_of(loff_t from, struct mtd_oob_ops *ops)
{
	u32 ws = chip_mtd->writesize;
	u64 first_page, end;

	if (!ops->datbuf || !ops->len)
		return 1;
	first_page = div_u64(from, ws);
	end = div_u64(from + ops->len + ws - 1, ws);
	return end - first_page;
}

static int cut_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	u64 addr = instr->addr, end = instr->addr + instr->len;
	unsigned int n = 0;
	int ret = 0;

	if (addr & (mtd->erasesize - 1) || instr->len & (mtd->erasesize - 1))
		return real_erase(mtd, instr);
	mutex_lock(&lock);
	for (; addr < end && !ret; addr += mtd->erasesize) {
		struct erase_info one = { .addr = addr, .len = mtd->erasesize };

		switch (judge(block_of(addr), 1, &n)) {
		case PASS:
			ret = real_erase(mtd, &one);
			if (ret)
				instr->fail_addr = one.fail_addr;
			chip_wait(erase_us);
			break;
		case TEAR:
			tear_erase(addr, random_for(n));
			pr_info("labparts: power cut at operation %u: %s (pid %d)\n", n, torn,
				task_pid_nr(current));
			fallthrough;
		case DOWN:
			instr->fail_addr = addr;
			ret = dead();
			break;
		case BROWN:
			instr->fail_addr = addr;
			ret = browned_out();
			break;
		}
	}
	mutex_unlock(&lock);
	return ret;
}

static int cut_write_oob(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	u32 ws = mtd->writesize;
	size_t oob_per_page = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
	size_t done = 0, oob_done = 0;
	unsigned int n = 0;
	int ret = 0;

	ops->retlen = 0;
	ops->oobretlen = 0;
	/* A write the chip refuses is refused whole, and one that starts inside
	 * a page (sub-pages) is left to the chip uncounted. */
	if (ops->datbuf && ((to & (ws - 1)) || (ops->len & ((ws >> mtd->subpage_sft) - 1)))) {
		if (!sleep)
			return real_write_oob(mtd, to, ops);
		mutex_lock(&lock);
		ret = real_write_oob(mtd, to, ops);
		chip_wait(pages_of(to, ops) * program_us);
		mutex_unlock(&lock);
		return ret;
	}
	mutex_lock(&lock);
	/* Page by page: a write that only programs OOB programs one page. */
	do {
		struct mtd_oob_ops one = {
			.mode = ops->mode,
			.ooboffs = ops->ooboffs,
		};
		loff_t at = to + done;

		if (ops->datbuf) {
			one.datbuf = ops->datbuf + done;
			one.len = min_t(size_t, ws, ops->len - done);
		}
		if (ops->oobbuf) {
			one.oobbuf = ops->oobbuf + oob_done;
			one.ooblen = ops->datbuf ? min(oob_per_page, ops->ooblen - oob_done) : ops->ooblen;
		}
		switch (judge(block_of(at), 0, &n)) {
		case PASS:
			ret = real_write_oob(mtd, at, &one);
			ops->retlen += one.retlen;
			ops->oobretlen += one.oobretlen;
			chip_wait(program_us);
			break;
		case TEAR:
			tear_page(at, &one, random_for(n));
			pr_info("labparts: power cut at operation %u: %s (pid %d)\n", n, torn,
				task_pid_nr(current));
			fallthrough;
		case DOWN:
			ret = dead();
			break;
		case BROWN:
			ret = browned_out();
			break;
		}
		done += one.len;
		oob_done += one.ooblen;
	} while (!ret && ops->datbuf && done < ops->len);
	mutex_unlock(&lock);
	return ret;
}

static int cut_read_oob(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	unsigned int pages;
	int ret;

	if (READ_ONCE(down) && !READ_ONCE(readback))
		return dead();
	if (!sleep)
		return real_read_oob(mtd, from, ops);
	pages = pages_of(from, ops);
	mutex_lock(&lock);
	ret = real_read_oob(mtd, from, ops);
	chip_wait(pages * read_us);
	mutex_unlock(&lock);
	return ret;
}

static int cut_block_markbad(struct mtd_info *mtd, loff_t ofs)
{
	if (READ_ONCE(down))
		return dead();
	return real_block_markbad(mtd, ofs);
}

int labparts_powercut_init(struct mtd_info *mtd)
{
	struct mtd_info *master = mtd_get_master(mtd);
	u32 size = master->writesize + master->oobsize;

	if (!master->_erase || !master->_read_oob || !master->_write_oob ||
	    !master->_block_markbad || master->type != MTD_NANDFLASH) {
		pr_err("labparts: the chip lacks the operations of a NAND device\n");
		return -EINVAL;
	}
	page_buf = kmalloc(size, GFP_KERNEL);
	ecc_buf = kmalloc(master->oobsize, GFP_KERNEL);
	block_buf = vmalloc(size * (master->erasesize / master->writesize));
	if (!page_buf || !ecc_buf || !block_buf) {
		kfree(page_buf);
		kfree(ecc_buf);
		vfree(block_buf);
		return -ENOMEM;
	}
	chip_mtd = master;
	real_erase = master->_erase;
	real_read_oob = master->_read_oob;
	real_write_oob = master->_write_oob;
	real_block_markbad = master->_block_markbad;
	master->_erase = cut_erase;
	master->_read_oob = cut_read_oob;
	master->_write_oob = cut_write_oob;
	master->_block_markbad = cut_block_markbad;
	return 0;
}

void labparts_powercut_exit(void)
{
	if (!chip_mtd)
		return;
	mutex_lock(&lock);
	chip_mtd->_erase = real_erase;
	chip_mtd->_read_oob = real_read_oob;
	chip_mtd->_write_oob = real_write_oob;
	chip_mtd->_block_markbad = real_block_markbad;
	mutex_unlock(&lock);
	kfree(page_buf);
	kfree(ecc_buf);
	vfree(block_buf);
	chip_mtd = NULL;
}
