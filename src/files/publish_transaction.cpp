#include "publish_transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "each_at_once.h"
#include "tool_error.h"

namespace tessaleon::files {

namespace {

std::string Reason() { return std::strerror(errno); }

constexpr const char* kJournalHeader = "tessaleon-journal 1";

std::string Join(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}
std::string Folder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Names in the journal in hexadecimal: any byte a name may hold, one word.
std::string HexName(const std::string& name) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : name) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

bool FromHex(const std::string& text, std::string& name) {
    if (text.size() % 2 != 0) return false;
    name.clear();
    for (size_t k = 0; k < text.size(); k += 2) {
        const auto digit = [](char c) { return std::isdigit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
        const int high = digit(text[k]), low = digit(text[k + 1]);
        if (high < 0 || low < 0) return false;
        name += static_cast<char>(high * 16 + low);
    }
    return true;
}

// One file of the set: where it is, where it goes, and what it is.
struct Step {
    std::string final, temporary, backup;  // full paths
    ino_t inode = 0;                       // of the new file
    bool hasBackup = false;                // the earlier file or link at `final` is at `backup`
};

ino_t InodeAt(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The new file at its final name, whatever was there (a file or a link) kept
// at the backup name: by an exchange, which keeps no second name of the
// earlier file (in a sticky folder that could not be removed again), or
// where the file system has none, by a second name and a rename.
bool PutInPlace(Step& step, std::string& why) {
    struct stat info {};
    if (::lstat(step.final.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) {
        if (::renameat2(AT_FDCWD, step.temporary.c_str(), AT_FDCWD, step.final.c_str(), RENAME_EXCHANGE) == 0) {
            step.hasBackup = true;
            if (::rename(step.temporary.c_str(), step.backup.c_str()) != 0) step.backup = step.temporary;
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            why = Reason();
            return false;
        }
        step.hasBackup = ::linkat(AT_FDCWD, step.final.c_str(), AT_FDCWD, step.backup.c_str(), 0) == 0;
    }
    if (::rename(step.temporary.c_str(), step.final.c_str()) != 0) {
        why = Reason();
        if (step.hasBackup) ::unlink(step.backup.c_str());
        step.hasBackup = false;
        return false;
    }
    return true;
}

// Puts back what was at the final name before `step` (or nothing).
void Undo(const Step& step) {
    if (step.hasBackup) {
        ::rename(step.backup.c_str(), step.final.c_str());
    } else if (InodeAt(step.final) == step.inode) {
        ::unlink(step.final.c_str());
    }
}

void SyncFolder(const std::string& folder) {
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// A journal this run holds while it publishes.
class Journal {
public:
    Journal(const std::string& folder, const std::vector<const Step*>& steps) : folder_(folder) {
        path_ = Join(folder, "." + RunId() + kJournalSuffix);
        std::string why;
        fd_ = CreateHeld(path_, why);
        if (fd_ < 0) Fail(why);
        std::string text = std::string(kJournalHeader) + "\n";
        for (const Step* step : steps)
            text += std::to_string(step->inode) + " " + HexName(BaseName(step->final)) + " " +
                    HexName(BaseName(step->temporary)) + " " + HexName(BaseName(step->backup)) + "\n";
        text += "end\n";
        const char* next = text.data();
        for (size_t left = text.size(); left > 0;) {
            const ssize_t written = ::write(fd_, next, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) Fail(written < 0 ? Reason() : "nothing could be written");
            next += written;
            left -= static_cast<size_t>(written);
        }
        if (::fsync(fd_) != 0) Fail(Reason());
        SyncFolder(folder_);
    }
    ~Journal() { Remove(); }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void Remove() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
    }

private:
    [[noreturn]] void Fail(const std::string& why) {
        if (fd_ >= 0) {
            ::unlink(path_.c_str());
            ::close(fd_);
            fd_ = -1;
        }
        throw RunError("publishing journal " + path_ + ": cannot be written (" + why + "); nothing was replaced");
    }
    std::string folder_, path_;
    int fd_ = -1;
};

// Complete() of every file, several at once: each waits for its own data to
// reach the disk. The first failure in the files' order, if any.
void CompleteAll(const std::vector<StagedFile*>& files) {
    std::vector<std::string> errors(files.size());
    EachAtOnce(files.size(), [&](size_t k) {
        if (!files[k]->Complete(errors[k]) && errors[k].empty()) errors[k] = "cannot be completed";
    });
    for (size_t k = 0; k < files.size(); ++k) {
        if (!errors[k].empty())
            throw RunError("output file " + files[k]->finalPath() + ": " + errors[k] + "; nothing was replaced");
    }
}

// Reads a journal; false when it is not one, or was cut short before it was
// synced (then no file had been renamed).
bool ReadJournal(int fd, const std::string& folder, std::vector<Step>& steps) {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kJournalHeader) return false;
    while (std::getline(lines, line)) {
        if (line == "end") return true;
        std::istringstream words(line);
        unsigned long long inode = 0;
        std::string final, temporary, backup, name;
        if (!(words >> inode >> final >> temporary >> backup)) return false;
        Step step;
        step.inode = static_cast<ino_t>(inode);
        if (!FromHex(final, name)) return false;
        step.final = Join(folder, name);
        if (!FromHex(temporary, name)) return false;
        step.temporary = Join(folder, name);
        if (!FromHex(backup, name)) return false;
        step.backup = Join(folder, name);
        steps.push_back(step);
    }
    return false;
}

// Completes the set of a dead run's journal where every new file is still
// at its final name or its temporary, and undoes it otherwise. True when completed.
bool Recover(std::vector<Step>& steps) {
    bool whole = true;
    std::vector<bool> placed(steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
        Step& step = steps[k];
        placed[k] = InodeAt(step.final) == step.inode;
        const bool waiting = InodeAt(step.temporary) == step.inode;
        whole = whole && (placed[k] || waiting);
        // The earlier file: at its backup name, or where an exchange left it.
        if (InodeAt(step.backup) != 0) {
            step.hasBackup = true;
        } else if (!waiting && InodeAt(step.temporary) != 0) {
            step.hasBackup = true;
            step.backup = step.temporary;
        }
    }
    if (whole) {
        for (size_t k = 0; k < steps.size() && whole; ++k) {
            std::string why;
            if (placed[k]) continue;
            placed[k] = PutInPlace(steps[k], why);
            whole = placed[k];
        }
    }
    for (size_t k = steps.size(); k-- > 0;) {
        if (whole) {
            if (steps[k].hasBackup) ::unlink(steps[k].backup.c_str());
        } else {
            if (placed[k]) Undo(steps[k]);
            if (InodeAt(steps[k].temporary) == steps[k].inode) ::unlink(steps[k].temporary.c_str());
        }
    }
    return whole;
}

}  // namespace

void PublishAll(const std::vector<StagedFile*>& files) {
    // Nothing to publish (every output live, say) holds no signal back.
    if (files.empty()) return;
    // First everything that can fail slowly: every file complete and on disk.
    CompleteAll(files);
    std::vector<Step> steps(files.size());
    for (size_t k = 0; k < files.size(); ++k) {
        struct stat info {};
        ::fstat(files[k]->descriptor(), &info);
        steps[k] = {files[k]->finalPath(), files[k]->temporaryPath(), BackupName(files[k]->finalPath()), info.st_ino};
    }
    // From the journal on, the set is finished whatever signal comes.
    PublishingBegins();
    std::vector<std::string> finals;
    for (const StagedFile* file : files) finals.push_back(file->finalPath());
    const std::vector<std::string> folders = FoldersOf(finals);
    std::vector<std::unique_ptr<Journal>> journals;
    try {
        for (const std::string& folder : folders) {
            std::vector<const Step*> here;
            for (const Step& step : steps) {
                if (Folder(step.final) == folder) here.push_back(&step);
            }
            journals.push_back(std::make_unique<Journal>(folder, here));
        }
    } catch (const RunError&) {
        journals.clear();
        PublishingEnds(false);
        throw;
    }
    std::string failure;
    size_t done = 0;
    for (; done < steps.size(); ++done) {
        std::string why;
        if (!PutInPlace(steps[done], why)) {
            failure = "output file " + steps[done].final + ": cannot be put in place (" + why + "); nothing was replaced";
            break;
        }
        files[done]->Published();
    }
    for (size_t k = done; k-- > 0;) {
        if (!failure.empty()) {
            Undo(steps[k]);
        } else if (steps[k].hasBackup) {
            ::unlink(steps[k].backup.c_str());
        }
    }
    // The renames survive a crash once their folders are on disk; only then
    // does the journal go.
    for (const std::string& folder : folders) SyncFolder(folder);
    for (auto& journal : journals) journal->Remove();
    for (const std::string& folder : folders) SyncFolder(folder);
    PublishingEnds(failure.empty());
    if (!failure.empty()) throw RunError(failure);
}

int RecoverFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> journals;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > std::strlen(kJournalSuffix) + 1 && name[0] == '.' &&
            name.compare(name.size() - std::strlen(kJournalSuffix), std::string::npos, kJournalSuffix) == 0 &&
            name != "." + RunId() + kJournalSuffix)
            journals.push_back(Join(folder, name));
    }
    ::closedir(dir);
    int recovered = 0;
    for (const std::string& path : journals) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat open {}, named {};
        // A live run holds its journal; what nobody holds was left by a dead one.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode) ||
            ::lstat(path.c_str(), &named) != 0 || named.st_ino != open.st_ino) {
            ::close(fd);
            continue;
        }
        std::vector<Step> steps;
        if (ReadJournal(fd, folder, steps)) {
            const bool completed = Recover(steps);
            SyncFolder(folder);
            Warn((folder.empty() ? std::string(".") : folder) + ": the publishing of " +
                 std::to_string(steps.size()) + " files by an earlier run that was stopped half way has been " +
                 (completed ? "completed" : "undone") + "; no backup is left");
            ++recovered;
        }
        ::unlink(path.c_str());
        ::close(fd);
        SyncFolder(folder);
    }
    return recovered;
}

void RecoverFoldersOf(const std::vector<std::string>& paths) {
    for (const std::string& folder : FoldersOf(paths)) RecoverFolder(folder);
}

}  // namespace tessaleon::files
