#include "staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "tool_error.h"

namespace tessaleon::files {

namespace {

std::string Reason() { return std::strerror(errno); }

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The temporaries this process holds, for the signal handler. Changed only
// with the two signals blocked, so the handler never sees it half changed.
std::vector<char*>& OpenTemporaries() {
    static std::vector<char*> names;
    return names;
}

class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

void Register(const std::string& name) {
    SignalsBlocked blocked;
    OpenTemporaries().push_back(strdup(name.c_str()));
}

void Deregister(const std::string& name) {
    SignalsBlocked blocked;
    auto& names = OpenTemporaries();
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (name == *it) {
            std::free(*it);
            names.erase(it);
            return;
        }
    }
}

void WriteOut(const char* text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

volatile std::sig_atomic_t gFinishOnFirstInterrupt = 0;
volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int signal) {
    if (signal == SIGINT && gFinishOnFirstInterrupt != 0 && gInterrupted == 0) {
        gInterrupted = 1;
        WriteOut("\ntessaleon: interrupted (SIGINT); the capture ends here and the outputs are being completed "
                 "(interrupt again to abandon them)\n");
        return;
    }
    // Threads that fault at once (SIGBUS) each come here: the first cleans
    // up and ends the process, the others wait for that.
    static std::atomic_flag cleaning = ATOMIC_FLAG_INIT;
    if (cleaning.test_and_set()) {
        for (;;) ::pause();
    }
    for (char* name : OpenTemporaries()) ::unlink(name);
    WriteOut(signal == SIGINT    ? "\ntessaleon: interrupted (SIGINT); unfinished outputs removed, earlier ones kept\n"
             : signal == SIGTERM ? "\ntessaleon: terminated (SIGTERM); unfinished outputs removed, earlier ones kept\n"
                                 : "\ntessaleon: the capture could not be read where it was mapped (SIGBUS: did it "
                                   "shrink during the run?); unfinished outputs removed, earlier ones kept\n");
    ::_exit(128 + signal);
}

bool SameFile(int fd, const std::string& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

namespace {

// ".NAME" + suffix beside "DIR/NAME".
std::string HiddenBeside(const std::string& finalPath, const char* suffix) {
    const std::filesystem::path path(finalPath);
    std::string name = path.filename().string();
    name.insert(name.begin(), '.');
    name.append(suffix);
    return (path.parent_path() / name).string();
}

}  // namespace

std::string TemporaryName(const std::string& finalPath) { return HiddenBeside(finalPath, kTemporarySuffix); }

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

StagedFile::StagedFile(const std::string& finalPath) : finalPath_(finalPath), temporary_(TemporaryName(finalPath)) {
    // Never through a link, and never a file that has another name too: such
    // a name was put there by somebody else, and is replaced.
    for (int attempt = 0; attempt < 3 && fd_ < 0; ++attempt) {
        const int fd = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == ELOOP && ::unlink(temporary_.c_str()) == 0) continue;
            throw FileError(finalPath_, "output file " + finalPath_ + ": cannot be made (" + Reason() + ")");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) throw FileError(finalPath_,
                                                      "output file " + finalPath_ + ": being written by another run");
            throw FileError(finalPath_,
                            "output file " + finalPath_ + ": cannot be locked (" + std::strerror(error) + ")");
        }
        struct stat info {};
        const bool regularHere = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && SameFile(fd, temporary_);
        if (!regularHere || info.st_nlink != 1) {
            if (regularHere) ::unlink(temporary_.c_str());
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        fd_ = fd;
    }
    if (fd_ < 0) throw FileError(finalPath_,
                                 "output file " + finalPath_ + ": its temporary " + temporary_ + " cannot be made");
    if (::ftruncate(fd_, 0) != 0) {
        const std::string why = Reason();
        ::unlink(temporary_.c_str());
        ::close(fd_);
        throw FileError(finalPath_, "output file " + finalPath_ + ": cannot be made (" + why + ")");
    }
    Register(temporary_);
}

StagedFile::~StagedFile() {
    if (fd_ < 0) return;
    if (ownsTemporary_) {
        SignalsBlocked blocked;
        ::unlink(temporary_.c_str());
        Deregister(temporary_);
    }
    ::close(fd_);
    fd_ = -1;
}

bool StagedFile::WriteAt(const void* data, int64_t bytes, int64_t position, std::string& error) {
    const char* next = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t written = ::pwrite(fd_, next, static_cast<size_t>(bytes), static_cast<off_t>(position));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? Reason() : "nothing could be written";
            return false;
        }
        next += written;
        bytes -= written;
        position += written;
    }
    return true;
}

bool StagedFile::WriteAll(const std::string& text, std::string& error) {
    if (::ftruncate(fd_, 0) != 0) {
        error = Reason();
        return false;
    }
    expected_ = static_cast<int64_t>(text.size());
    return WriteAt(text.data(), expected_, 0, error);
}

bool StagedFile::Complete(std::string& error) {
    struct stat info {};
    if (::fsync(fd_) != 0 || ::fstat(fd_, &info) != 0) {
        error = Reason();
        return false;
    }
    if (info.st_size != expected_) {
        error = "holds " + std::to_string(info.st_size) + " bytes, expected " + std::to_string(expected_);
        return false;
    }
    return true;
}

namespace {

std::string BackupName(const std::string& finalPath) { return HiddenBeside(finalPath, kBackupSuffix); }

// The distinct folders of the files' final names ("" for the current one).
std::vector<std::string> FoldersOf(const std::vector<StagedFile*>& files) {
    std::vector<std::string> folders;
    for (const StagedFile* file : files) {
        const std::string folder = std::filesystem::path(file->finalPath()).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

void SyncFolder(const std::string& folder) {
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

namespace {

// Complete() of every file, several at once: each waits for its own data to
// reach the disk. The first failure in the files' order, if any.
void CompleteAll(const std::vector<StagedFile*>& files) {
    std::vector<std::string> errors(files.size());
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t k; (k = next++) < files.size();) {
            if (!files[k]->Complete(errors[k]) && errors[k].empty()) errors[k] = "cannot be completed";
        }
    };
    const size_t helpers = std::min<size_t>(files.size(), std::max(1u, std::thread::hardware_concurrency())) - 1;
    std::vector<std::thread> threads;
    try {
        for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the rest is done here.
    }
    work();
    for (std::thread& thread : threads) thread.join();
    for (size_t k = 0; k < files.size(); ++k) {
        if (!errors[k].empty())
            throw RunError("output file " + files[k]->finalPath() + ": " + errors[k] + "; nothing was replaced");
    }
}

}  // namespace

void PublishAll(const std::vector<StagedFile*>& files) {
    // First everything that can fail slowly: every file complete and on disk.
    CompleteAll(files);
    // Then the renames, one after the other, with the interrupts held back so
    // that they cannot stop half way; the earlier files are kept under a
    // second name until the last rename is done, and put back if one fails.
    SignalsBlocked blocked;
    std::vector<std::string> backups(files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        StagedFile& file = *files[k];
        struct stat info {};
        if (::lstat(file.finalPath_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            const std::string backup = BackupName(file.finalPath_);
            ::unlink(backup.c_str());
            if (::link(file.finalPath_.c_str(), backup.c_str()) == 0) backups[k] = backup;
        }
        if (::rename(file.temporary_.c_str(), file.finalPath_.c_str()) != 0) {
            const std::string why = Reason();
            for (size_t undo = k; undo-- > 0;) {
                if (!backups[undo].empty()) {
                    ::rename(backups[undo].c_str(), files[undo]->finalPath_.c_str());
                } else {
                    ::unlink(files[undo]->finalPath_.c_str());
                }
            }
            if (!backups[k].empty()) ::unlink(backups[k].c_str());
            throw RunError("output file " + file.finalPath_ + ": cannot be put in place (" + why +
                           "); nothing was replaced");
        }
        file.ownsTemporary_ = false;
        Deregister(file.temporary_);
    }
    for (const std::string& backup : backups) {
        if (!backup.empty()) ::unlink(backup.c_str());
    }
    // The renames survive a crash once their folders are on disk too.
    for (const std::string& folder : FoldersOf(files)) SyncFolder(folder);
}

void CheckOutputNames(const std::vector<std::string>& finals, const std::vector<InputFile>& inputs) {
    std::vector<std::filesystem::path> seen;
    for (const std::string& name : finals) {
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(name, error)))
            throw FileError(name, "output file " + name + ": is a folder");
        // Neither the final name nor its temporary may be what the run reads.
        for (const std::string& candidate : {name, TemporaryName(name)}) {
            FileIdentity identity;
            if (!IdentifyFile(candidate, identity)) continue;
            for (const InputFile& input : inputs) {
                if (identity == input.identity)
                    throw FileError(name,
                                    "output file " + name + " is the input " + input.path +
                                    " (the same file): it would be replaced; choose another output name or folder");
            }
        }
        // Only a file is replaced: never a device, a FIFO or a socket, even
        // behind a link (/dev/null, /dev/stdout).
        struct stat info {};
        if (::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw FileError(name, "output file " + name + ": is not a regular file (a device, a FIFO or a socket)");
        // The same name however it is spelt: the folder resolved, the file name as given.
        const std::filesystem::path path(name);
        const std::filesystem::path folder = std::filesystem::weakly_canonical(
            path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), error);
        const std::filesystem::path resolved = folder / path.filename();
        if (std::find(seen.begin(), seen.end(), resolved) != seen.end())
            throw FileError(name, "output file " + name + ": named twice in this run");
        seen.push_back(resolved);
    }
}

std::vector<std::unique_ptr<StagedFile>> StageAll(const std::vector<std::string>& finalPaths) {
    std::vector<size_t> byName(finalPaths.size());
    for (size_t k = 0; k < byName.size(); ++k) byName[k] = k;
    std::sort(byName.begin(), byName.end(), [&](size_t a, size_t b) { return finalPaths[a] < finalPaths[b]; });
    std::vector<std::unique_ptr<StagedFile>> staged(finalPaths.size());
    for (size_t k : byName) staged[k] = std::make_unique<StagedFile>(finalPaths[k]);
    return staged;
}

void RemoveStaleTemporariesBeside(const std::vector<StagedFile*>& files) {
    for (const std::string& folder : FoldersOf(files)) RemoveStaleTemporaries(folder);
}

int RemoveStaleTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != '.' || !EndsWith(name, kTemporarySuffix)) continue;
        const std::string path = (std::filesystem::path(folder) / name).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A live run holds its temporaries; what nobody holds was left by a killed one.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(fd, path) && ::unlink(path.c_str()) == 0) ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

void InstallInterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A capture file read in place (mapped) that shrinks during the run.
    ::sigaction(SIGBUS, &action, nullptr);
}

void FinishOnFirstInterrupt() { gFinishOnFirstInterrupt = 1; }

bool InterruptRequested() { return gInterrupted != 0; }

bool IdentifyFile(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

}  // namespace tessaleon::files
