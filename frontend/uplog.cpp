#include "frontend/uplog.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr const char *UPLOG_PATH = "/2ndfile/uplog";
}

void uplog_write(const char *format, ...) {
    FILE *log = fopen(UPLOG_PATH, "a");
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fclose(log);
}
