// The modem emulator for the NV tests: one qmi-modem process per test
// program, serving a socket in a private directory, driven through its
// command line.
#pragma once

#include <string>
#include <vector>

#include "kdouble/kdouble.h"

namespace modem {

// Runs "qmi-modem ARGS..." against the test's modem, optionally feeding
// input on its standard input; returns its exit status, with its standard
// output in *output when given.
int cli(const std::vector<std::string> &args, std::string *output = nullptr,
        const std::string &input = "");

// The command-line output of one command, which must succeed.
std::string out(const std::vector<std::string> &args);

// Replaces the modem's items and faults with this text (the "load" format).
void load(const std::string &text);

// The requests the modem served since the last clear, one per line.
std::string journal();

// Starts and ends the serving process (the test environment starts it once).
void start();
void stop();
bool serving();

// Hex text of bytes (the item format of the command line).
std::string hex(const std::vector<unsigned char> &bytes);

// A value of this length with a pattern that depends on seed.
std::vector<unsigned char> pattern(size_t length, unsigned seed);

// The four lines one qmi_get_nv call logs; exchange is what follows
// "qmi_client_send_msg_sync " (e.g. "rc 0 result 0 errno 0").
std::string get_log(int id, unsigned limit, const std::string &exchange, unsigned nv_len,
                    int result);

} // namespace modem

// Resets the simulated machine, provides the log directory, clears the modem
// and the process's QMI connection.
class nv_test : public kd::machine {
  protected:
    void SetUp() override;
    void TearDown() override;
};
