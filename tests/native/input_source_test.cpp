// What a video URL names (utils/input_source): the form ffmpeg is given it in, the local file behind it, and the
// kinds of file that are probed, read once, or refused.
#include "morvane_protocol/utils/input_source.hpp"

#include <doctest/doctest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace is = morvane_protocol::utils::input_source;

namespace {

// A folder of its own under the temporary folder, removed with what it holds.
struct Folder {
    // The destructor removes entries one level deep. A child that unlink refuses is tried with
    // rmdir as an empty folder, and then the folder itself is removed.
    std::string path;
    Folder() {
        // mkdtemp overwrites the XXXXXX in place, so the name must be a writable array, not a
        // pointer to a literal.
        char name[] = "/tmp/input-source-XXXXXX";
        REQUIRE(::mkdtemp(name) != nullptr);
        path = name;
    }
    ~Folder() {
        if (DIR *dir = ::opendir(path.c_str())) {
            while (dirent *entry = ::readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    const std::string child = path + "/" + entry->d_name;
                    if (::unlink(child.c_str()) != 0)
                        ::rmdir(child.c_str());
                }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    }
    // Creates the file, or opens it if it exists, and writes four bytes so it is not empty. The
    // returned full path is what the tests pass as a URL.
    std::string file(const std::string &name) const {
        const std::string p = path + "/" + name;
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        REQUIRE(fd >= 0);
        REQUIRE(::write(fd, "data", 4) == 4);
        ::close(fd);
        return p;
    }
};

// A block device of this machine, where one is visible.
std::optional<std::string> some_block_device() {
    // Returns the first /dev entry that is a block device. It returns nullopt when /dev cannot be
    // opened or holds none, and then the caller skips its block-device checks.
    DIR *dir = ::opendir("/dev");
    if (!dir)
        return std::nullopt;
    std::optional<std::string> found;
    while (dirent *entry = ::readdir(dir)) {
        const std::string p = std::string("/dev/") + entry->d_name;
        struct stat st {};
        // stat follows symbolic links, so a link in /dev that names a block device counts too.
        if (::stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            found = p;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Returns "" when ffmpeg_input accepts the URL. Only BadFileUrl is caught, so any other exception
// fails the test case.
std::string refusal(const std::string &url) {
    try {
        is::ffmpeg_input(url);
        return "";
    } catch (const is::BadFileUrl &e) {
        return e.what();
    }
}

} // namespace

// Only the "//" form is decoded. In "a%20b%25c", %20 becomes a space and %25 a percent sign,
// giving "a b%c". The query and fragment are dropped, yet an escaped %3F survives as "?" inside
// the path. The single-slash "file:" form reaches ffmpeg unchanged.
TEST_CASE("a file URL is given to ffmpeg as its decoded local path; every other URL as it is") {
    struct Case {
        const char *url, *input;
    };
    const Case cases[] = {
        {"file:///tmp/a.mp4", "file:/tmp/a.mp4"},
        {"file://localhost/tmp/a.mp4", "file:/tmp/a.mp4"},
        {"FILE://LocalHost/tmp/a.mp4", "file:/tmp/a.mp4"}, // a scheme and a host name have no case
        {"file:///tmp/a%20b%25c.mp4", "file:/tmp/a b%c.mp4"},
        {"file:///tmp/%E2%82%AC.mp4", "file:/tmp/\xe2\x82\xac.mp4"},
        {"file:///tmp/a.mp4?x=1#frag", "file:/tmp/a.mp4"}, // no part of a path
        {"file:///tmp/a%3Fb.mp4", "file:/tmp/a?b.mp4"},    // an escaped "?" is
        {"file:/tmp/a%20b.mp4", "file:/tmp/a%20b.mp4"},    // no "//": ffmpeg's own form, byte for byte
        {"/tmp/a%20b.mp4", "/tmp/a%20b.mp4"},
        {"https://h.example/file:///x", "https://h.example/file:///x"},
        {"rtsp://cam/stream", "rtsp://cam/stream"},
        {"", ""},
    };
    for (const Case &c : cases) {
        CAPTURE(std::string(c.url));
        CHECK(is::ffmpeg_input(c.url) == c.input);
    }
}

// The other three functions are called outside any try, so they must not throw on these URLs. They
// report that there is no local file, and each source kind is false.
TEST_CASE("a file URL of another host, without a path, or with a broken escape is refused, saying why") {
    struct Case {
        const char *url, *says;
    };
    const Case cases[] = {
        {"file://server/share/a.mp4", "names a file on another host (server)"},
        {"file://LOCALHOST.example/a.mp4", "another host (LOCALHOST.example)"},
        {"file://", "names no file"},
        {"file://localhost", "names no file"},
        {"file:///tmp/a%2", "broken percent escape"},
        {"file:///tmp/a%", "broken percent escape"},
        {"file:///tmp/a%zz", "broken percent escape"},
        {"file:///tmp/a%00b", "escaped zero byte"},
    };
    for (const Case &c : cases) {
        CAPTURE(std::string(c.url));
        const std::string said = refusal(c.url);
        CHECK(said.find(c.says) != std::string::npos);
        CHECK(said.find(c.url) != std::string::npos); // the message names the URL
        CHECK(is::local_path(c.url) == std::nullopt);
        CHECK_FALSE(is::is_fixed_size_file(c.url));
        CHECK_FALSE(is::is_read_once(c.url));
    }
}

TEST_CASE("the local path behind a URL, as ffmpeg reads it") {
    struct Case {
        const char *url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"/tmp/a.mp4", "/tmp/a.mp4"},
        {"a.mp4", "a.mp4"},
        {"./dir:x/a.mp4", "./dir:x/a.mp4"}, // a ":" after a "/" makes no protocol
        {"file:/tmp/a.mp4", "/tmp/a.mp4"},
        {"file:a.mp4", "a.mp4"},
        {"file:///tmp/a%20b.mp4", "/tmp/a b.mp4"},
        {"https://h/a.mp4", std::nullopt},
        {"http://h/a.mp4", std::nullopt},
        {"rtsp://cam", std::nullopt},
        {"pipe:0", std::nullopt},
        {"x-y.z+w:whatever", std::nullopt},
        {"FILE:/tmp/a.mp4", std::nullopt}, // ffmpeg knows no protocol "FILE"
    };
    for (const Case &c : cases) {
        CAPTURE(std::string(c.url));
        CHECK(is::local_path(c.url) == c.path);
    }
}

TEST_CASE("the kinds of local source: fixed-size files, sources read once, and the rest") {
    // Declared first, the folder outlives everything created in it. The socket is closed before
    // the folder's destructor removes its file.
    Folder folder;
    const std::string regular = folder.file("a b%c.mp4");
    const std::string fifo = folder.path + "/fifo";
    REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
    const std::string socket_path = folder.path + "/socket";
    // Binding is what creates the socket's entry in the folder, so that it can be classified by
    // path.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    REQUIRE(sock >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strcpy needs room for the terminator, hence strictly less than sun_path's size.
    REQUIRE(socket_path.size() < sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    REQUIRE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    const std::string link_to_fifo = folder.path + "/link";
    REQUIRE(::symlink(fifo.c_str(), link_to_fifo.c_str()) == 0);
    const std::string dangling = folder.path + "/dangling";
    REQUIRE(::symlink((folder.path + "/missing").c_str(), dangling.c_str()) == 0);
    const std::string sub = folder.path + "/sub";
    REQUIRE(::mkdir(sub.c_str(), 0700) == 0);

    struct Case {
        std::string url;
        bool fixed, once;
    };
    const Case cases[] = {
        {regular, true, false},
        {"file:" + regular, true, false},
        {"file://" + folder.path + "/a%20b%25c.mp4", true, false},
        {"file://localhost" + folder.path + "/a%20b%25c.mp4?v=1", true, false},
        {"file://" + regular, false, false}, // not decoded, "%c." is a broken escape
        {fifo, false, true},
        {"file://" + fifo, false, true},
        {socket_path, false, true},
        {link_to_fifo, false, true}, // what a link names counts
        {dangling, false, false},
        {folder.path + "/missing", false, false},
        {sub, false, false},
        {"/dev/null", false, false}, // a character device: a camera, say, is neither
        {"file:", false, false},
        {"", false, false},
        {"https://h.example" + regular, false, false},
    };
    for (const Case &c : cases) {
        CAPTURE(std::string(c.url));
        CHECK(is::is_fixed_size_file(c.url) == c.fixed);
        CHECK(is::is_read_once(c.url) == c.once);
    }
    // Block devices count as fixed-size. The check runs only where one is visible.
    if (const auto block = some_block_device()) {
        CAPTURE(*block);
        CHECK(is::is_fixed_size_file(*block));
        CHECK_FALSE(is::is_read_once(*block));
    }
    ::close(sock);
}
