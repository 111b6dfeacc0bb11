/*
 * Gives tests scratch folders, captured logs, a host that records what it is asked to do, local
 * server processes and signed bytes, mostly as objects whose destructor cleans up. The environment
 * and the log outputs belong to the whole process, so a guard that changes them affects all
 * threads while it lives. Starting a server runs through several helpers: a port is picked, the
 * command is built for it, a child is forked, and polling goes on until the child listens or
 * exits.
 */
#include "support/test_support.h"

#include <algorithm>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log_outputs.h"
#include "transfer/digest.h"

#include <openssl/evp.h>

#include <stdlib.h>

#include <spdlog/sinks/base_sink.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace oi::test {

namespace {
// Tests talk to their own loopback servers only; a proxy of the machine running them must not
// catch those requests.
[[maybe_unused]] const bool proxies_cleared = [] {
    // Runs while the globals are initialised, before a test body can send a request. Both
    // spellings are removed because programs differ in which one they read.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    return true;
}();
}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oi-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; the final
    // name is then read back from that buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // An entry gets its rights before increment steps into it, so a locked folder can be opened
    // when its turn comes. Errors go to ec because a destructor must not throw.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so the removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // had_old_ keeps an empty old value apart from a missing one: the first is set back to "", the
    // second is unset again. The value is copied because a later setenv may invalidate the pointer
    // from getenv.
    if (const char* old = getenv(name_.c_str())) {
        had_old_ = true;
        old_ = old;
    }
    if (value != nullptr)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// Keeps the lines in memory; reading takes the same lock as writing, so a test may look while
// other threads still log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

protected:
    // base_sink calls this with mutex_ already held, so it must neither lock it again nor call
    // text(), which would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        text_.append(line.data(), line.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

LogCapture::LogCapture(oi::log::Level threshold) {
    sink_ = std::make_shared<CaptureSink>();
    // The formatter goes in before the sink is installed, so no line is captured in another
    // format. The old threshold likewise has to be read before set_outputs replaces it.
    sink_->set_formatter(oi::log::make_line_formatter());
    old_threshold_ = oi::log::threshold();
    oi::log::set_outputs({sink_}, threshold);
}

// Lines go to standard output after a capture ends, whatever outputs were set before it began, so
// captures are not meant to be nested.
LogCapture::~LogCapture() {
    oi::log::set_outputs({oi::log::make_fd_output(STDOUT_FILENO, "standard output", false)}, old_threshold_);
}

std::string LogCapture::text() const { return sink_->text(); }

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> found;
    // The closing bracket makes the target match to its end: for "net" the marker is "][net] ",
    // which a line with "][network] " does not contain. Only text after the marker is kept, and
    // further lines of a multi-line message are dropped because they carry no marker.
    const std::string marker = "][" + std::string(target) + "] ";
    std::istringstream lines(text());
    std::string line;
    while (std::getline(lines, line))
        if (auto at = line.find(marker); at != std::string::npos) found.push_back(line.substr(at + marker.size()));
    return found;
}

oi::Status RecordingHost::emit(const oi::app::Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(oi::app::event_name(event)) + " " + oi::app::payload_json(event));
    return {};
}

// A script for an unknown or already closed window fails and leaves no record, so window_calls()
// shows only the operations that succeeded.
oi::Status RecordingHost::run_script(std::string_view window, const std::string& script) {
    std::lock_guard lock(mutex_);
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end())
        return oi::fail("no window " + std::string(window));
    window_calls_.push_back("script " + std::string(window) + " " + script);
    return {};
}

bool RecordingHost::close_window(std::string_view window) {
    std::lock_guard lock(mutex_);
    // Closing removes the name, so a second close of the same window returns false and later
    // scripts for it fail.
    const auto found = std::find(windows_.begin(), windows_.end(), window);
    if (found == windows_.end()) return false;
    windows_.erase(found);
    window_calls_.push_back("close " + std::string(window));
    return true;
}

void RecordingHost::exit(int status) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back("exit " + std::to_string(status));
}

std::vector<std::string> RecordingHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingHost::window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a limit of
    // zero. It runs on the caller's thread and must lock whatever it shares with others.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream out;
    // Inserting an empty file's buffer sets the fail bit on out, but str() still returns the empty
    // string, so an empty file is not an error.
    out << in.rdbuf();
    return out.str();
}

// Replaces an existing file; the parent folder must exist, since opening a stream does not create
// it.
void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path testdata(std::string_view name) { return std::filesystem::path(OI_TESTDATA_DIR) / name; }

oi::net::HttpClient direct_client(std::chrono::milliseconds timeout) {
    oi::net::ClientSettings settings;
    settings.connect_timeout = settings.read_timeout = timeout;
    settings.http_proxy = settings.https_proxy = "";
    return oi::net::HttpClient::create(settings).value();
}

std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    // The port in address is still 0, which asks the kernel to choose a free one; getsockname then
    // tells which. A result of 0 means that no port was found. Nothing holds the port once the
    // socket is closed, so another process may take it first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // This is a real connection, closed at once, so the server under test may see clients that
    // send nothing.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

ServerProgram::ServerProgram(const std::function<std::vector<std::string>(std::uint16_t port)>& command,
                             std::filesystem::path output)
    : output_(std::move(output)) {
    // Each attempt picks a new port and calls command again, so a configuration written by it must
    // be overwritten with the new number. pid_ stays at -1 until a start succeeds, which is what
    // keeps the loop going.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        port_ = free_loopback_port();
        start(command(port_));
    }
}

ServerProgram::~ServerProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ServerProgram::start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the exec. All allocation is done
    // before the fork, because another thread may hold the allocator's lock when the child is
    // split off.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string out = output_.string();
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it died earlier, the
        // child already has another parent and leaves here.
        if (::getppid() != parent) ::_exit(127);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return;
    bool exited = false;
    const bool listening = wait_until([&] {
        // WNOHANG also reaps a child that has ended. From then on its pid may be reused, so exited
        // must prevent any later kill or wait on it.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
        return exited || accepts_connections(port_);
    });
    if (listening && !exited) {
        pid_ = pid;
        return;
    }
    // A child that runs but never listened is ended and reaped here, leaving pid_ unset for the
    // next attempt.
    if (!exited) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

namespace {

std::string base64(std::string_view bytes) {
    return oi::transfer::to_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

struct FeedSigner::Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                             &EVP_PKEY_free};
};

FeedSigner::FeedSigner() : key_(std::make_unique<Key>()) {
    if (!key_->pkey) throw std::runtime_error("cannot make an Ed25519 key");
}

// Defined here because destroying the unique_ptr needs the complete Key, which the header only
// declares.
FeedSigner::~FeedSigner() = default;

std::string FeedSigner::public_key() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw, &size) != 1) throw std::runtime_error("no public key");
    return oi::transfer::to_base64(raw, size);
}

std::string FeedSigner::sign(std::string_view bytes) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // Ed25519 hashes internally, so no digest is named and the whole message goes through one
    // call. size holds the buffer's capacity on entry and the signature's length afterwards.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1)
        throw std::runtime_error("cannot sign");
    return std::string(reinterpret_cast<const char*>(signature), size);
}

std::string FeedSigner::signature_file(std::string_view bytes) const { return base64(sign(bytes)) + "\n"; }

}  // namespace oi::test
