// Files the tool makes are written under a temporary name beside the final
// one and put in place by a rename only once complete, so that a run that
// is killed, fails or fills the disk leaves every earlier result as it was.
//
// The temporary of "DIR/NAME" is "DIR/.NAME.tessaleon-partial". A run holds
// an exclusive lock on each of its temporaries while it lives, which is what
// keeps two runs aimed at the same outputs apart; a temporary that nobody
// holds is what a killed run left behind, and RemoveStaleTemporaries deletes
// it. On SIGINT and SIGTERM the tool removes the temporaries of its own that
// are still open and exits with 128 + the signal's number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaleon::files {

inline constexpr const char* kTemporarySuffix = ".tessaleon-partial";
// While a run puts its files in place, the earlier file of each name is kept
// as ".NAME.tessaleon-previous" until the last rename is done.
inline constexpr const char* kBackupSuffix = ".tessaleon-previous";

// The temporary name of `finalPath`.
std::string TemporaryName(const std::string& finalPath);

// "x.dat" of "folder/x.dat".
std::string BaseName(const std::string& path);

class StagedFile {
public:
    // Creates and holds the temporary of `finalPath`, empty. Throws InputError
    // when it is held by another run or cannot be made (with the system's reason).
    explicit StagedFile(const std::string& finalPath);
    ~StagedFile();  // removes the temporary unless it was published
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& finalPath() const { return finalPath_; }
    int descriptor() const { return fd_; }

    // Writes all of `bytes` at `position`; false with the reason in `error`.
    bool WriteAt(const void* data, int64_t bytes, int64_t position, std::string& error);
    // Replaces the contents by `text` (and expects its length).
    bool WriteAll(const std::string& text, std::string& error);
    // The length the complete file has.
    void Expect(int64_t bytes) { expected_ = bytes; }

    // Makes the contents durable and checks that they have the expected
    // length; false with the reason.
    bool Complete(std::string& error);
private:
    friend void PublishAll(const std::vector<StagedFile*>& files);
    std::string finalPath_, temporary_;
    int fd_ = -1;
    int64_t expected_ = 0;
    bool ownsTemporary_ = true;  // false once renamed: the name may be another run's then
};



// Deletes every temporary in `folder` that no live run holds; returns how many.
int RemoveStaleTemporaries(const std::string& folder);
// The same in each folder the files go to.
void RemoveStaleTemporariesBeside(const std::vector<StagedFile*>& files);

// Installs the SIGINT and SIGTERM handlers that remove the open temporaries
// (and SIGBUS: a mapped capture that shrank).
void InstallInterruptCleanup();
// From now on the first SIGINT does not end the process: it only makes
// InterruptRequested true (a stream's run then ends its capture there and
// completes its outputs); a second one, or SIGTERM, cleans up as above.
void FinishOnFirstInterrupt();
bool InterruptRequested();

// Device and inode of what `path` names (following links); false when it does not exist.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool IdentifyFile(const std::string& path, FileIdentity& identity);

// A file a run reads: what names it, and what it is.
struct InputFile {
    std::string path;
    FileIdentity identity;
};

// A StagedFile for each name, in the order given. They are taken in the
// order of their names, so that two runs that share some names meet at the
// first of them and one of the two goes ahead.
std::vector<std::unique_ptr<StagedFile>> StageAll(const std::vector<std::string>& finalPaths);

// Puts the files in place, in order, all or none: each is first made complete
// and durable; then they are renamed over their final names one after the
// other with SIGINT and SIGTERM held back, and if a rename fails the earlier
// ones are undone. Throws RunError naming the file that failed.
void PublishAll(const std::vector<StagedFile*>& files);

// Refuses (InputError) final names of which one is a folder, one is given
// twice, or one is one of `inputs`, by device and inode, through links.
void CheckOutputNames(const std::vector<std::string>& finals, const std::vector<InputFile>& inputs);

}  // namespace tessaleon::files
