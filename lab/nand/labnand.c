// SPDX-License-Identifier: GPL-2.0
/*
 * labnand: the lab chip's cells in a file, so that its flash outlives a boot.
 *
 *   labnand load MTD FILE SUMS   at boot, on the blank chip nandsim gives
 *   labnand save MTD FILE SUMS   at the end of the boot
 *
 * FILE holds every page of the chip as nanddump --noecc --oob lays it out:
 * the page's data, then its OOB, page after page, bad blocks included. Both
 * directions go raw (MEMREAD and MEMWRITE with MTD_OPS_RAW), so ECC bytes,
 * torn pages and bad-block marks stay as the chip holds them.
 *
 * load: a block whose bad-block mark (the first OOB byte of its first page)
 * is not 0xff is marked bad first, as the kernel's scan of a real chip at
 * boot would find it (marking erases the block, so it comes before the
 * pages); then every page that is not blank (data and OOB all 0xff) is
 * programmed. Blank pages are left alone: nandsim reads an unwritten page as
 * erased and keeps no memory for it. A missing or empty FILE is a blank chip.
 *
 * save: every page is read and written into FILE in place, but only where
 * it differs from what the load left (SUMS, a table of one 64-bit sum a
 * page kept in RAM between the two); FILE is extended to the whole chip.
 */
#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char *what)
{
	fprintf(stderr, "labnand: %s: %s\n", what, strerror(errno));
	exit(1);
}

static uint64_t sum_of(const unsigned char *page, size_t size)
{
	uint64_t h = 0xcbf29ce484222325ull, w;
	size_t i;

	for (i = 0; i + 8 <= size; i += 8) {
		memcpy(&w, page + i, 8);
		h = (h ^ w) * 0x100000001b3ull;
		h ^= h >> 29;
	}
	return h;
}

static int blank(const unsigned char *page, size_t size)
{
	size_t i;

	for (i = 0; i < size; i++)
		if (page[i] != 0xff)
			return 0;
	return 1;
}

static int full_io(int fd, unsigned char *buf, size_t size, off_t at, int write)
{
	size_t done = 0;

	while (done < size) {
		ssize_t n = write ? pwrite(fd, buf + done, size - done, at + (off_t)done)
				  : pread(fd, buf + done, size - done, at + (off_t)done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		done += (size_t)n;
	}
	return 0;
}

int main(int argc, char **argv)
{
	struct mtd_info_user info;
	unsigned char *page;
	uint64_t *sums;
	size_t size;
	uint32_t pages, per_block, p, changed = 0, written = 0, bad = 0;
	int mtd, file, load;

	if (argc != 5 || (strcmp(argv[1], "load") && strcmp(argv[1], "save"))) {
		fprintf(stderr, "usage: labnand load|save MTD FILE SUMS\n");
		return 2;
	}
	load = !strcmp(argv[1], "load");
	mtd = open(argv[2], O_RDWR);
	if (mtd < 0 || ioctl(mtd, MEMGETINFO, &info) != 0)
		die(argv[2]);
	size = info.writesize + info.oobsize;
	pages = info.size / info.writesize;
	per_block = info.erasesize / info.writesize;
	page = malloc(size);
	sums = calloc(pages, sizeof *sums);
	if (!page || !sums)
		die("memory");
	memset(page, 0xff, size);
	const uint64_t blank_sum = sum_of(page, size);

	if (load) {
		uint32_t chunk = per_block * 8, got = 0, at = 0;
		unsigned char *buf = malloc(chunk * size);
		struct stat st;

		if (!buf)
			die("memory");
		for (p = 0; p < pages; p++)
			sums[p] = blank_sum;
		file = open(argv[3], O_RDONLY);
		if (file < 0 && errno != ENOENT)
			die(argv[3]);
		if (file >= 0 && (fstat(file, &st) != 0 || st.st_size == 0)) {
			close(file);
			file = -1;
		}
		for (p = 0; file >= 0 && p < pages; p++) {
			if (p == at + got) {
				at = p;
				got = pages - p < chunk ? pages - p : chunk;
				if (full_io(file, buf, got * size, (off_t)p * size, 0) != 0) {
					errno = errno ? errno : EINVAL;
					die("the chip's file is short");
				}
			}
			memcpy(page, buf + (p - at) * size, size);
			if (blank(page, size))
				continue;
			sums[p] = sum_of(page, size);
			if (p % per_block == 0 && page[info.writesize] != 0xff) {
				loff_t bad_at = (loff_t)p * info.writesize;

				if (ioctl(mtd, MEMSETBADBLOCK, &bad_at) != 0)
					die("marking a block bad");
				bad++;
			}
			struct mtd_write_req req = {
				.start = (uint64_t)p * info.writesize,
				.len = info.writesize,
				.ooblen = info.oobsize,
				.usr_data = (uintptr_t)page,
				.usr_oob = (uintptr_t)(page + info.writesize),
				.mode = MTD_OPS_RAW,
			};
			if (ioctl(mtd, MEMWRITE, &req) != 0)
				die("programming a page");
			written++;
		}
		file = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (file < 0 || full_io(file, (unsigned char *)sums, pages * sizeof *sums, 0, 1) != 0)
			die(argv[4]);
		printf("labnand: loaded %u pages, %u blocks bad\n", written, bad);
		return 0;
	}

	/* A block at a time from the chip (raw reads give the pages' data, then
	 * their OOB, one after the other); changed pages go out in runs of
	 * neighbours, one write a run. */
	uint32_t run_max = per_block * 8, run_first = 0, run_pages = 0;
	unsigned char *run = malloc(run_max * size);
	unsigned char *block = malloc(per_block * size);
	int known = open(argv[4], O_RDONLY);
	struct stat st;

	if (!run || !block)
		die("memory");
	if (known < 0 || full_io(known, (unsigned char *)sums, pages * sizeof *sums, 0, 0) != 0)
		memset(sums, 0, pages * sizeof *sums); /* every page counts as changed */
	file = open(argv[3], O_RDWR | O_CREAT, 0644);
	if (file < 0 || fstat(file, &st) != 0)
		die(argv[3]);
	for (p = 0; p <= pages; p++) {
		int keep = 0;

		if (p < pages && p % per_block == 0) {
			struct mtd_read_req req = {
				.start = (uint64_t)p * info.writesize,
				.len = info.erasesize,
				.ooblen = per_block * info.oobsize,
				.usr_data = (uintptr_t)block,
				.usr_oob = (uintptr_t)(block + info.erasesize),
				.mode = MTD_OPS_RAW,
			};

			if (ioctl(mtd, MEMREAD, &req) != 0)
				die("reading a block");
		}
		if (p < pages) {
			unsigned char *slot = run + run_pages * size;
			uint32_t i = p % per_block;

			memcpy(slot, block + i * info.writesize, info.writesize);
			memcpy(slot + info.writesize, block + info.erasesize + i * info.oobsize, info.oobsize);
			keep = sum_of(slot, size) != sums[p] || (off_t)(p + 1) * (off_t)size > st.st_size;
		}
		if (keep && run_pages == 0)
			run_first = p;
		if (keep)
			run_pages++;
		if (run_pages && (!keep || run_pages == run_max || p + 1 == pages)) {
			if (full_io(file, run, run_pages * size, (off_t)run_first * size, 1) != 0)
				die(argv[3]);
			changed += run_pages;
			run_pages = 0;
		}
	}
	if (fsync(file) != 0)
		die(argv[3]);
	printf("labnand: saved %u pages changed\n", changed);
	return 0;
}
