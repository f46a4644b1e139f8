#include "staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <linux/magic.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "file_digest.h"
#include "tool_error.h"
#include "writeback.h"

namespace tessaleon::files {

namespace {

std::string Reason() { return std::strerror(errno); }

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr size_t kRunIdLength = 16;
// The step of growth at which a file's new bytes start on their way to the
// disk: large writes for the device, and at most this much left for the sync.
constexpr int64_t kWritebackStep = int64_t{1} << 18;
// The longest file name the file systems we write to take.
constexpr size_t kNameMax = 255;

std::string Hex(uint64_t value) {
    static const char* digits = "0123456789abcdef";
    std::string text(16, '0');
    for (int k = 15; k >= 0; --k, value >>= 4) text[static_cast<size_t>(k)] = digits[value & 15];
    return text;
}

// The temporaries this process holds, for the signal handler. Runs on
// several threads (the Python module's) stage and drop files at once, and
// the handler runs on whichever thread the signal finds: each change is made
// under TemporariesLock, with the two signals blocked on the changing thread,
// and the handler takes the same lock before it reads, so it waits for a
// change under way elsewhere and never sees the list half changed.
std::vector<char*> gOpenTemporaries;  // made before main (constant), with no guard to take

// A flag, not a mutex: the handler may take it. It never gives it back, as
// it ends the process.
std::atomic_flag gTemporariesTaken = ATOMIC_FLAG_INIT;

// The handler spins (it does only what is safe in a handler); a change,
// which may wait behind a thread that was preempted holding the list, yields.
void TakeTemporaries(bool yield) {
    while (gTemporariesTaken.test_and_set(std::memory_order_acquire)) {
        if (yield) std::this_thread::yield();
    }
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

// The list held for a change: the signals blocked first, so that the
// handler cannot wait on this thread for the lock this thread holds.
class TemporariesLock {
public:
    TemporariesLock() { TakeTemporaries(true); }
    ~TemporariesLock() { gTemporariesTaken.clear(std::memory_order_release); }
    TemporariesLock(const TemporariesLock&) = delete;
    TemporariesLock& operator=(const TemporariesLock&) = delete;

private:
    SignalsBlocked blocked_;
};

// Nothing is allocated or freed while the list is held: the handler, on a
// thread that the signal found inside malloc, may hold the allocator's lock
// as it waits for this one.
void Register(const std::string& name) {
    char* copy = strdup(name.c_str());
    if (copy == nullptr) return;  // then the temporary goes with its file, or with the next run's clean-up
    std::vector<char*> spare;  // room made outside the lock; the old list, freed outside it
    for (;;) {
        size_t room = 0;
        {
            const TemporariesLock lock;
            std::vector<char*>& names = gOpenTemporaries;
            if (names.size() < names.capacity()) {
                names.push_back(copy);
                return;
            }
            if (spare.capacity() > names.size()) {
                spare.assign(names.begin(), names.end());
                spare.push_back(copy);
                names.swap(spare);
                return;
            }
            room = 2 * names.size() + 16;
        }
        spare.reserve(room);
    }
}

void Deregister(const std::string& name) {
    char* found = nullptr;
    {
        const TemporariesLock lock;
        std::vector<char*>& names = gOpenTemporaries;
        const auto it = std::find_if(names.begin(), names.end(), [&](const char* held) { return name == held; });
        if (it != names.end()) {
            found = *it;
            names.erase(it);
        }
    }
    std::free(found);
}

void WriteOut(const char* text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// What the process is doing, as the signal handler sees it: a handler that
// cleans up and one that publishes never both go ahead.
enum State : int { kWorking, kPublishing, kCleaning, kPublished };
std::atomic<int> gState{kWorking};
static_assert(std::atomic<int>::is_always_lock_free);
volatile std::sig_atomic_t gHeldSignal = 0;
volatile std::sig_atomic_t gFinishOnFirstInterrupt = 0;
volatile std::sig_atomic_t gInterrupted = 0;

const char* SignalName(int signal) { return signal == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)"; }

void SayAndExit(int signal, const char* what) {
    WriteOut("\ntessaleon: ");
    WriteOut(SignalName(signal));
    WriteOut(what);
    ::_exit(128 + signal);
}

void OnInterrupt(int signal) {
    if (signal == SIGINT && gFinishOnFirstInterrupt != 0 && gInterrupted == 0) {
        gInterrupted = 1;
        WriteOut("\ntessaleon: interrupted (SIGINT); the capture ends here and the outputs are being completed "
                 "(interrupt again to abandon them)\n");
        return;
    }
    if (signal != SIGBUS) {
        // Publishing goes on to its end, which then says what it did.
        if (gState.load() == kPublishing) {
            if (gHeldSignal == 0) gHeldSignal = signal;
            return;
        }
        if (gState.load() == kPublished) SayAndExit(signal, " after publishing; every output is from this run\n");
    }
    // Threads that fault at once (SIGBUS) each come here: the first cleans
    // up and ends the process, the others wait for that.
    int expected = kWorking;
    if (!gState.compare_exchange_strong(expected, kCleaning)) {
        if (expected == kPublishing && signal != SIGBUS) {
            if (gHeldSignal == 0) gHeldSignal = signal;
            return;
        }
        for (;;) ::pause();
    }
    TakeTemporaries(false);
    for (char* name : gOpenTemporaries) ::unlink(name);
    if (signal == SIGBUS)
        WriteOut("\ntessaleon: the capture could not be read where it was mapped (SIGBUS: did it shrink during the "
                 "run?); unfinished outputs removed, earlier ones kept\n");
    else
        SayAndExit(signal, "; unfinished outputs removed, earlier ones kept\n");
    ::_exit(128 + signal);
}

bool SameFile(int fd, const std::string& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// A hash of a name for its shortened stem (FNV-1a).
uint64_t NameHash(const std::string& name) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// The stem a run's reserved names beside `fileName` carry: the name itself,
// or, where the longest reserved name would pass the limit, its start and a hash.
std::string StemOf(const std::string& fileName) {
    const size_t room = kNameMax - 2 - kRunIdLength - std::strlen(kBackupSuffix);
    if (fileName.size() <= room) return fileName;
    return fileName.substr(0, room - 17) + "~" + Hex(NameHash(fileName));
}

// ".STEM.RUN" + suffix beside "DIR/NAME".
std::string ReservedBeside(const std::string& finalPath, const char* suffix) {
    const std::filesystem::path path(finalPath);
    std::string name(1, '.');
    name.append(StemOf(path.filename().string())).append(1, '.').append(RunId()).append(suffix);
    return (path.parent_path() / name).string();
}

// The stem and run of a reserved name with this suffix; false for any other name.
bool ParseReserved(const std::string& name, const char* suffix, std::string& stem, std::string& run) {
    const size_t tail = std::strlen(suffix) + kRunIdLength + 1;
    if (name.size() < tail + 2 || name[0] != '.' || !EndsWith(name, suffix)) return false;
    run = name.substr(name.size() - tail + 1, kRunIdLength);
    if (name[name.size() - tail] != '.' ||
        !std::all_of(run.begin(), run.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    stem = name.substr(1, name.size() - tail - 1);
    return true;
}

std::string Folder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// The held temporaries in `folder` of other runs, by stem, and the stale ones.
void OthersTemporaries(const std::string& folder, std::set<std::string>* heldStems,
                       std::vector<std::string>* stale) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        std::string stem, run;
        if (!ParseReserved(entry->d_name, kTemporarySuffix, stem, run) || run == RunId()) continue;
        const std::string path = (std::filesystem::path(folder) / entry->d_name).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (heldStems != nullptr) heldStems->insert(stem);
        } else if (stale != nullptr && SameFile(fd, path)) {
            stale->push_back(path);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

const std::string& RunId() {
    static const std::string id = [] {
        uint64_t value = 0;
        if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
            value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(::getpid()) << 40);
        return Hex(value);
    }();
    return id;
}

bool HasReservedName(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return EndsWith(name, kTemporarySuffix) || EndsWith(name, kBackupSuffix) || EndsWith(name, kJournalSuffix);
}

std::string TemporaryName(const std::string& finalPath) { return ReservedBeside(finalPath, kTemporarySuffix); }
std::string BackupName(const std::string& finalPath) { return ReservedBeside(finalPath, kBackupSuffix); }

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

int CreateHeld(const std::string& path, std::string& error) {
    // Between the creation and the lock, another run's clean-up may take the
    // file for a dead run's and remove it: then it is made again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST && attempt > 0) {
            ::usleep(1000);  // that clean-up has yet to remove it
            continue;
        }
        if (fd < 0) break;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && SameFile(fd, path)) return fd;
        ::close(fd);
        ::usleep(1000);
    }
    error = Reason();
    return -1;
}

StagedFile::StagedFile(const std::string& finalPath)
    : finalPath_(finalPath), temporary_(TemporaryName(finalPath)), writeback_(Writeback::Shared()) {
    // A name of this run's own: never an earlier file, and never through a link.
    std::string why;
    fd_ = CreateHeld(temporary_, why);
    if (fd_ < 0) throw FileError(finalPath_, "output file " + finalPath_ + ": cannot be made (" + why + ")");
    Register(temporary_);
}

StagedFile::~StagedFile() {
    if (fd_ < 0) return;
    writeback_->Forget(fd_);
    if (ownsTemporary_) {
        SignalsBlocked blocked;
        ::unlink(temporary_.c_str());
        Deregister(temporary_);
    }
    ::close(fd_);
    fd_ = -1;
}

void StagedFile::Published() {
    if (!ownsTemporary_) return;
    ownsTemporary_ = false;
    Deregister(temporary_);
}

bool StagedFile::WriteOut(const char* first, int64_t firstBytes, const char* second, int64_t secondBytes,
                          int64_t position, std::string& error) {
    while (firstBytes + secondBytes > 0) {
        iovec pieces[2] = {{const_cast<char*>(first), static_cast<size_t>(firstBytes)},
                           {const_cast<char*>(second), static_cast<size_t>(secondBytes)}};
        const int skip = firstBytes > 0 ? 0 : 1;
        ssize_t written = ::pwritev(fd_, pieces + skip, 2 - skip, static_cast<off_t>(position));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? Reason() : "nothing could be written";
            return false;
        }
        position += written;
        const int64_t fromFirst = std::min<int64_t>(written, firstBytes);
        first += fromFirst;
        firstBytes -= fromFirst;
        second += written - fromFirst;
        secondBytes -= written - fromFirst;
    }
    end_ = std::max(end_, position);
    // Whole steps go out as they fill; a file's last bytes as soon as it is whole.
    if (end_ - writtenOut_ >= kWritebackStep || (end_ == expected_ && end_ > writtenOut_)) {
        const int64_t to = end_ == expected_ ? end_ : end_ & ~(kWritebackStep - 1);
        writeback_->Start(fd_, writtenOut_, to);
        writtenOut_ = to;
    }
    return true;
}

bool StagedFile::Flush(std::string& error) {
    const int64_t held = heldBytes_;
    heldBytes_ = 0;
    return WriteOut(held_.get(), held, nullptr, 0, end_, error);
}

int StagedFile::descriptor() {
    std::string ignored;
    Flush(ignored);
    return fd_;
}

bool StagedFile::WriteAt(const void* data, int64_t bytes, int64_t position, std::string& error) {
    if (bytes <= 0) return true;
    const char* next = static_cast<const char*>(data);
    if (position != end_ + heldBytes_) {
        // Anywhere but straight after the bytes before: as it is, after those held.
        if (!Flush(error) || !WriteOut(nullptr, 0, next, bytes, position, error)) return false;
    } else {
        if (held_ == nullptr) held_.reset(new (std::nothrow) char[kAlignedPiece]);
        // The last offset at or before the new end that kAlignedPiece
        // divides; the held bytes lie before the first one past end_.
        const int64_t alignedEnd = (position + bytes) & ~(kAlignedPiece - 1);
        const int64_t now = held_ == nullptr ? bytes : std::max<int64_t>(0, alignedEnd - position);
        if (now > 0) {
            const int64_t held = heldBytes_;
            heldBytes_ = 0;
            if (!WriteOut(held_.get(), held, next, now, end_, error)) return false;
        }
        if (bytes > now) std::memcpy(held_.get() + heldBytes_, next + now, static_cast<size_t>(bytes - now));
        heldBytes_ += bytes - now;
    }
    if (hash_ && position == hashed_) {
        hash_->Update(data, static_cast<size_t>(bytes));
        hashed_ += bytes;
    } else {
        hash_.reset();
    }
    return true;
}

void StagedFile::Reserve(int64_t bytes) {
    struct statfs system {};
    if (bytes <= reserved_ || ::fstatfs(fd_, &system) != 0 || system.f_type == TMPFS_MAGIC ||
        system.f_type == RAMFS_MAGIC)
        return;
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) reserved_ = bytes;
}

bool StagedFile::WriteAll(const std::string& text, std::string& error) {
    heldBytes_ = 0;
    if (::ftruncate(fd_, 0) != 0) {
        error = Reason();
        return false;
    }
    expected_ = static_cast<int64_t>(text.size());
    end_ = writtenOut_ = 0;
    return WriteAt(text.data(), expected_, 0, error) && Flush(error);
}

void StagedFile::HashAsWritten() {
    hash_ = std::make_unique<Sha512Stream>();
    hashed_ = 0;
}

bool StagedFile::WrittenHash(std::string& digest) {
    struct stat info {};
    std::string ignored;
    if (!Flush(ignored) || !hash_ || hashed_ != expected_ || ::fstat(fd_, &info) != 0 || info.st_size != hashed_) return false;
    digest = hash_->Hex();
    hash_.reset();
    return true;
}

bool StagedFile::Complete(std::string& error) {
    // What is still queued to be written out the sync writes itself.
    if (!Flush(error)) return false;
    writeback_->Forget(fd_);
    struct stat info {};
    // Room reserved past the end stays allocated unless the length is set again.
    if (reserved_ > 0 && (::fstat(fd_, &info) != 0 || (reserved_ > info.st_size && ::ftruncate(fd_, info.st_size) != 0))) {
        error = Reason();
        return false;
    }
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

std::vector<std::string> FoldersOf(const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    for (const std::string& path : paths) {
        const std::string folder = Folder(path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

void CheckOutputNames(const std::vector<std::string>& finals, const std::vector<InputFile>& inputs) {
    for (const InputFile& input : inputs) {
        if (HasReservedName(input.path))
            throw FileError(input.path, "capture " + input.path +
                             ": its name has the form of the tool's own temporary files (.NAME.RUN.tessaleon-partial, "
                             ".tessaleon-previous, .tessaleon-journal), which a run may remove; rename it");
    }
    // Each folder is resolved once and each name looked up in a set: 511
    // channels share one folder, and a list searched for each name took
    // milliseconds.
    std::map<std::filesystem::path, std::filesystem::path> folders;
    std::set<std::filesystem::path> seen;
    for (const std::string& name : finals) {
        if (HasReservedName(name))
            throw FileError(name, "output file " + name +
                             ": its name has the form of the tool's own temporary files (.NAME.RUN.tessaleon-partial, "
                             ".tessaleon-previous, .tessaleon-journal), which a run may remove; choose another name");
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(name, error)))
            throw FileError(name, "output file " + name + ": is a folder");
        // What the name leads to, through links: one look serves both checks.
        struct stat info {};
        if (::stat(name.c_str(), &info) == 0) {
            const FileIdentity identity{info.st_dev, info.st_ino};
            for (const InputFile& input : inputs) {
                if (identity == input.identity)
                    throw FileError(name,
                                    "output file " + name + " is the input " + input.path +
                                    " (the same file): it would be replaced; choose another output name or folder");
            }
            // Only a file is replaced: never a device, a FIFO or a socket,
            // even behind a link (/dev/null, /dev/stdout).
            if (!S_ISREG(info.st_mode))
                throw FileError(name, "output file " + name + ": is not a regular file (a device, a FIFO or a socket)");
        }
        // The same name however it is spelt: the folder resolved, the file name as given.
        const std::filesystem::path path(name);
        const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
        auto folder = folders.find(parent);
        if (folder == folders.end()) folder = folders.emplace(parent, std::filesystem::weakly_canonical(parent, error)).first;
        if (!seen.insert(folder->second / path.filename()).second)
            throw FileError(name, "output file " + name + ": named twice in this run");
    }
}

std::vector<std::unique_ptr<StagedFile>> StageAll(const std::vector<std::string>& finalPaths) {
    // A new set: what a signal says is of this one now.
    int published = kPublished;
    gState.compare_exchange_strong(published, kWorking);
    std::vector<std::unique_ptr<StagedFile>> staged;
    for (const std::string& path : finalPaths) staged.push_back(std::make_unique<StagedFile>(path));
    // Each run makes its temporaries before it looks for another's: of two
    // runs that start at once, at least one sees the other and gives way.
    for (const std::string& folder : FoldersOf(finalPaths)) {
        std::set<std::string> held;
        OthersTemporaries(folder, &held, nullptr);
        for (const std::string& path : finalPaths) {
            if (Folder(path) == folder && held.count(StemOf(std::filesystem::path(path).filename().string())) != 0)
                throw FileError(path, "output file " + path + ": being written by another run");
        }
    }
    return staged;
}

void RemoveStaleTemporariesBeside(const std::vector<StagedFile*>& files, const std::vector<InputFile>& inputs) {
    std::vector<std::string> paths;
    for (const StagedFile* file : files) paths.push_back(file->finalPath());
    for (const std::string& folder : FoldersOf(paths)) RemoveStaleTemporaries(folder, inputs);
}

int RemoveStaleTemporaries(const std::string& folder, const std::vector<InputFile>& inputs) {
    std::vector<std::string> stale;
    OthersTemporaries(folder, nullptr, &stale);
    int removed = 0;
    for (const std::string& path : stale) {
        // Whatever its name, a file the run reads stays.
        FileIdentity identity;
        if (!IdentifyFile(path, identity)) continue;
        if (std::any_of(inputs.begin(), inputs.end(), [&](const InputFile& input) { return input.identity == identity; }))
            continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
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

void PublishingBegins() {
    gHeldSignal = 0;
    int expected = gState.load();
    while (expected != kCleaning && !gState.compare_exchange_weak(expected, kPublishing)) {
    }
    // A handler on another thread is removing the temporaries and ends the process.
    if (expected == kCleaning) {
        for (;;) ::pause();
    }
}

void PublishingEnds(bool replaced) {
    gState.store(replaced ? kPublished : kWorking);
    if (gHeldSignal != 0)
        SayAndExit(gHeldSignal, replaced ? " after publishing; every output is from this run\n"
                                         : " while publishing, which failed and was undone; nothing was replaced\n");
}

bool IdentifyFile(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

}  // namespace tessaleon::files
