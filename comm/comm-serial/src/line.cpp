// termios2 and <termios.h> cannot live in one translation unit, so this file uses only the
// kernel's own terminal definitions.
#include "line.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace wb::comm::line {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// The fixed speed codes; a rate outside this list goes through BOTHER with the exact number.
unsigned speed_code(std::uint32_t baud) {
    struct Entry {
        std::uint32_t rate;
        unsigned code;
    };
    static constexpr Entry kCodes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& e : kCodes)
        if (e.rate == baud) return e.code;
    return BOTHER;
}

unsigned size_flag(int data_bits) {
    switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

}  // namespace

std::string device_path(std::string_view port) {
    if (port.find('/') != std::string_view::npos) return std::string(port);
    return "/dev/" + std::string(port);
}

std::expected<int, std::string> open_exclusive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_text(errno));
    auto refuse = [fd](std::string text) {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(system_text(errno));
    // Protocol bytes must never end up in an ordinary file or a pipe.
    if (!S_ISCHR(st.st_mode)) return refuse("'" + path + "' is not a character device");
    // The terminal's exclusive mode does not stop root, the advisory lock does. It is taken
    // first: a port that another link holds keeps the exclusive mode that link set.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        return refuse(system_text(e == EWOULDBLOCK ? EBUSY : e));
    }
    // Only terminals take exclusive mode; other character devices stop here.
    if (::ioctl(fd, TIOCEXCL) != 0) return refuse(system_text(errno));
    return fd;
}

void close_exclusive(int fd) {
    if (fd < 0) return;
    (void)::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

bool is_exclusive(int fd) {
    int on = 0;
    return ::ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
}

std::expected<void, std::string> configure(int fd, const Settings& s) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(system_text(errno));
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    if (s.parity != Parity::None) t.c_iflag |= INPCK;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD |
                                        (CBAUD << IBSHIFT));
    t.c_cflag |= size_flag(s.data_bits) | CLOCAL | CREAD;
    if (s.parity != Parity::None) t.c_cflag |= PARENB;
    if (s.parity == Parity::Odd) t.c_cflag |= PARODD;
    if (s.two_stop_bits) t.c_cflag |= CSTOPB;
    t.c_cflag |= speed_code(s.baud);  // input speed bits 0: the input follows the output speed
    t.c_ispeed = s.baud;
    t.c_ospeed = s.baud;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &t) != 0) return std::unexpected(system_text(errno));
    // Ports without modem lines (pseudo-terminals, some adapters) refuse this; that is fine.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)::ioctl(fd, TIOCMBIC, &lines);
    return {};
}

std::expected<Settings, std::string> read_back(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return std::unexpected(system_text(errno));
    Settings s;
    s.baud = t.c_ospeed;
    if (t.c_cflag & PARENB) {
        if (t.c_cflag & CMSPAR) return std::unexpected(std::string("Invalid parity bits setting encountered"));
        s.parity = (t.c_cflag & PARODD) ? Parity::Odd : Parity::Even;
    }
    switch (t.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
    }
    s.two_stop_bits = (t.c_cflag & CSTOPB) != 0;
    return s;
}

Discarded discard_waiting(int fd) {
    Discarded out;
    std::uint8_t buf[512];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.error = system_text(errno);
        break;
    }
    return out;
}

std::size_t bytes_waiting(int fd) {
    int n = 0;
    if (::ioctl(fd, TIOCINQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

}  // namespace wb::comm::line
