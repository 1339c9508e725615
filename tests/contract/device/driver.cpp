// A small driver of the flash layer for the lab's mtd-utils cross-checks:
//   flash-driver write NAME      writes standard input into the partition
//                                through the partition writer, then closes it
//   flash-driver read NAME LEN   writes LEN bytes of the partition reader's
//                                stream to standard output
// Exit status 0 on success, 1 on failure (with a message on standard error).
#include "flash/mtdutils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

int usage() {
    fprintf(stderr, "usage: flash-driver write NAME <data | flash-driver read NAME LEN >data\n");
    return 1;
}

int failed(const char *what) {
    fprintf(stderr, "flash-driver: %s (%s)\n", what, strerror(errno));
    return 1;
}

int write_partition(const mtd_partition *partition) {
    mtd_writer *writer = mtd_write_partition(partition);
    if (writer == nullptr)
        return failed("cannot open the writer");
    std::vector<char> chunk(65536);
    for (;;) {
        ssize_t got = read(0, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            mtd_write_close(writer);
            return failed("reading standard input");
        }
        if (got == 0)
            break;
        if (mtd_write_data(writer, chunk.data(), static_cast<size_t>(got)) != got) {
            int saved = errno;
            mtd_write_close(writer);
            errno = saved;
            return failed("writing the partition");
        }
    }
    if (mtd_write_close(writer) != 0)
        return failed("closing the writer");
    return 0;
}

int read_partition(const mtd_partition *partition, unsigned long len) {
    mtd_reader *reader = mtd_read_partition(partition);
    if (reader == nullptr)
        return failed("cannot open the reader");
    std::vector<char> chunk(100000); // not a multiple of the block size
    while (len > 0) {
        size_t n = len < chunk.size() ? len : chunk.size();
        if (mtd_read_data(reader, chunk.data(), n) != static_cast<ssize_t>(n)) {
            int saved = errno;
            mtd_read_close(reader);
            errno = saved;
            return failed("reading the partition");
        }
        if (fwrite(chunk.data(), 1, n, stdout) != n) {
            mtd_read_close(reader);
            return failed("writing standard output");
        }
        len -= n;
    }
    mtd_read_close(reader);
    return fflush(stdout) == 0 ? 0 : failed("writing standard output");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    if (mtd_scan_partitions() <= 0)
        return failed("cannot scan /proc/mtd");
    const mtd_partition *partition = mtd_find_partition_by_name(argv[2]);
    if (partition == nullptr) {
        fprintf(stderr, "flash-driver: no partition %s\n", argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "write") == 0 && argc == 3)
        return write_partition(partition);
    if (strcmp(argv[1], "read") == 0 && argc == 4)
        return read_partition(partition, strtoul(argv[3], nullptr, 0));
    return usage();
}
