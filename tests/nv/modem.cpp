#include "modem.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nv/qmi_nv.h"
#include "qmi/qmi_client.h"

extern char **environ;

namespace modem {
namespace {

// Empty until ensure_dir has run; the final TearDown also takes empty as nothing to remove.
std::string g_dir;
// -1 while no server runs. start insists on it, and stop sets it back once the process has been
// reaped.
pid_t g_server = -1;

std::string socket_file() {
    return g_dir + "/modem.sock";
}

void ensure_dir() {
    if (!g_dir.empty())
        return;
    char templ[] = "/tmp/nv-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    g_dir = templ;
    // Set in this process too, not just handed to the children, so code running inside the test
    // program sees the same path. A state setting inherited from outside is dropped.
    setenv("QMI_MODEM_SOCKET", socket_file().c_str(), 1);
    unsetenv("QMI_MODEM_STATE");
}

// Spawns the emulator with args; pipes for stdin/stdout when asked.
pid_t spawn(const std::vector<std::string> &args, int *in_fd, int *out_fd) {
    // argv points into these strings, so the list has to be complete before the first pointer is
    // taken and has to live until posix_spawn returns.
    std::vector<std::string> words = {QMI_MODEM_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // The child closes its copy of the writing end; while that copy stayed open, its standard
    // input would never reach the end of file.
    if (in_fd != nullptr && pipe(in_pipe) == 0) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    }
    if (out_fd != nullptr && pipe(out_pipe) == 0) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (in_fd != nullptr) {
        close(in_pipe[0]);
        *in_fd = in_pipe[1];
    }
    // The parent gives up its copy of the writing end, or the read loop in cli would wait forever
    // for an end of file after the child has exited.
    if (out_fd != nullptr) {
        close(out_pipe[1]);
        *out_fd = out_pipe[0];
    }
    return rc == 0 ? pid : -1;
}

} // namespace

// Writes the whole input, closes it, reads the output to its end and only then reaps the child.
// Returns -1 when the process could not be spawned or did not exit by itself, so an exit status of
// 0 is the one sign of success.
int cli(const std::vector<std::string> &args, std::string *output, const std::string &input) {
    ensure_dir();
    int in_fd = -1, out_fd = -1;
    pid_t pid = spawn(args, input.empty() ? nullptr : &in_fd, &out_fd);
    if (pid < 0)
        return -1;
    if (in_fd >= 0) {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(in_fd, input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The end of file tells the command that its input is complete.
        close(in_fd);
    }
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(out_fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(out_fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string out(const std::vector<std::string> &args) {
    std::string text;
    EXPECT_EQ(cli(args, &text), 0) << args[0];
    return text;
}

// cli opens no pipe for empty input, and the command would then read the test program's own
// standard input. A lone line end keeps the pipe and still carries no items or faults.
void load(const std::string &text) {
    ASSERT_EQ(cli({"load", "-"}, nullptr, text.empty() ? "\n" : text), 0);
}

std::string journal() {
    return out({"journal"});
}

// Asks by connecting, since a socket file alone would not show that a process is listening behind
// it. The address starts as zeros and the copy leaves out the last byte, so the path stays
// terminated.
bool serving() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_file().c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void start() {
    ensure_dir();
    ASSERT_EQ(g_server, -1);
    g_server = spawn({"serve"}, nullptr, nullptr);
    ASSERT_GT(g_server, 0);
    for (int i = 0; i < 3000 && !serving(); ++i)
        usleep(10000);
    ASSERT_TRUE(serving()) << "qmi-modem does not serve " << socket_file();
}

void stop() {
    if (g_server <= 0)
        return;
    // Waits for the process to end after the signal, so a test that calls stop runs on with the
    // server really gone.
    kill(g_server, SIGTERM);
    int status;
    while (waitpid(g_server, &status, 0) < 0 && errno == EINTR) {
    }
    g_server = -1;
}

std::string hex(const std::vector<unsigned char> &bytes) {
    std::string text;
    char pair[3];
    for (unsigned char b : bytes) {
        snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// Seed 7 starts with 7 * 13 + 3 = 94, then 99 and 104, so hex(pattern(3, 7)) is "5e6368". Values
// wrap at 256.
std::vector<unsigned char> pattern(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(seed * 13 + i * 5 + 3);
    return bytes;
}

std::string get_log(int id, unsigned limit, const std::string &exchange, unsigned nv_len,
                    int result) {
    return "qmi_get_nv " + std::to_string(id) + " len " + std::to_string(limit) + ", 2064\n" +
           "qmi_client_send_msg_sync " + exchange + "\n" + "qmi_get_nv nv_len  " +
           std::to_string(nv_len) + "\n" + "qmi_get_nv result " + std::to_string(result) + "\n";
}

namespace {

class environment : public ::testing::Environment {
  public:
    void SetUp() override { start(); }
    void TearDown() override {
        stop();
        if (g_dir.empty())
            return;
        // Not unlink(): the kernel double wraps it, and would take these host files for the
        // simulated machine's.
        std::error_code error;
        std::filesystem::remove_all(g_dir, error);
        if (error || std::filesystem::exists(g_dir))
            ADD_FAILURE() << "the modem's folder " << g_dir << " is left behind";
    }
};

::testing::Environment *const g_environment = ::testing::AddGlobalTestEnvironment(new environment);

} // namespace
} // namespace modem

void nv_test::SetUp() {
    // The simulated machine comes first, as the log directory is provided on it. The globals are
    // emptied last, since uninit_qmi leaves them at their old values from the test before.
    kd::machine::SetUp();
    kd::provide_dir("/2ndfile/");
    ASSERT_EQ(modem::cli({"clear"}), 0);
    qmi_handle = -1;
    dms_service_obj = nullptr;
    dms_user_handle = nullptr;
}

void nv_test::TearDown() {
    // Whatever the test left open, without logging.
    qmi_client_release(dms_user_handle);
    // init_qmi stores its negative error code in qmi_handle when the library does not come up, so
    // only 0 and above is a handle to release.
    if (qmi_handle >= 0)
        qmi_release(qmi_handle);
    dms_user_handle = nullptr;
    qmi_handle = -1;
    kd::machine::TearDown();
}
