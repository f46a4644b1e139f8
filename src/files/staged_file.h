// Files the tool makes are written under a temporary name beside the final
// one and put in place by a rename only once complete, so that a run that
// is killed, fails or fills the disk leaves every earlier result as it was.
//
// Names of the form ".STEM.RUN.tessaleon-partial" (a temporary),
// ".STEM.RUN.tessaleon-previous" (the earlier file of a name while a run puts
// its files in place) and ".RUN.tessaleon-journal" (the list of what a run is
// putting in place, see publish_transaction.h) are the tool's own: RUN is the
// id of the run that made them (16 hexadecimal digits), STEM the final name
// (shortened, with a hash, where the whole would be too long). A capture or
// an output whose name ends as one of these is refused.
//
// A run holds an exclusive lock on each of its temporaries while it lives;
// a temporary that nobody holds is what a killed run left behind, and
// RemoveStaleTemporaries deletes it. Two runs aimed at the same outputs see
// each other's held temporaries and one of them gives way. On SIGINT and
// SIGTERM the tool removes the temporaries of its own that are still open
// and exits with 128 + the signal's number; once publishing has begun the
// signal waits until it has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaleon::files {

class Sha512Stream;
class Writeback;

inline constexpr const char* kTemporarySuffix = ".tessaleon-partial";
inline constexpr const char* kBackupSuffix = ".tessaleon-previous";
inline constexpr const char* kJournalSuffix = ".tessaleon-journal";

// This process's run id: 16 hexadecimal digits, random, fixed for its life.
const std::string& RunId();

// True when the file name of `path` ends as one of the reserved forms.
bool HasReservedName(const std::string& path);

// The temporary name of `finalPath` for this run, and its backup name.
std::string TemporaryName(const std::string& finalPath);
std::string BackupName(const std::string& finalPath);

// "x.dat" of "folder/x.dat".
std::string BaseName(const std::string& path);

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

// Creates `path`, which must not exist yet, and holds its lock (as a run
// holds its temporaries and its journal); -1 with the reason in `error`.
int CreateHeld(const std::string& path, std::string& error);

class StagedFile {
public:
    // Creates and holds the temporary of `finalPath`, empty. Throws InputError
    // when it cannot be made (with the system's reason).
    explicit StagedFile(const std::string& finalPath);
    ~StagedFile();  // removes the temporary unless it was published
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::string& finalPath() const { return finalPath_; }
    const std::string& temporaryPath() const { return temporary_; }
    // The open temporary, every byte given so far written to it (a failure
    // there shows at Complete, as a file shorter than expected).
    int descriptor();

    // Writes all of `bytes` at `position`; false with the reason in `error`.
    // Bytes that continue the file reach it in whole pieces of kAlignedPiece
    // at offsets that it divides, the rest held until more come (or the file
    // is read, completed or replaced): the page cache takes such pieces in
    // larger folios, at less cost than pieces of any length. Each step of
    // growth is sent on its way to the disk at once (Writeback).
    bool WriteAt(const void* data, int64_t bytes, int64_t position, std::string& error);
    static constexpr int64_t kAlignedPiece = 32768;
    // Replaces the contents by `text` (and expects its length).
    bool WriteAll(const std::string& text, std::string& error);
    // The length the complete file has.
    void Expect(int64_t bytes) { expected_ = bytes; }
    // Takes room for `bytes` on the disk now, in as few pieces as the file
    // system can, without changing the file's length: each page written
    // later finds its blocks placed. Only a hint: where the file system
    // cannot (or keeps its files in memory, where it would clear pages
    // that the writes then fill), nothing is done, and a full disk still
    // shows at the writes and the sync. Room past the complete length is
    // given back by Complete.
    void Reserve(int64_t bytes);

    // From now on the bytes written are hashed as they come (SHA-512).
    void HashAsWritten();
    // Their hash, where every write since came in order from the start and
    // the file holds the length expected; false otherwise (read it back then).
    bool WrittenHash(std::string& digest);

    // Makes the contents durable and checks that they have the expected
    // length; false with the reason.
    bool Complete(std::string& error);
    // Once renamed, the temporary's name is no longer this file's.
    void Published();

private:
    // Writes `bytes` at `position` as they are; false with the reason.
    bool WriteOut(const char* first, int64_t firstBytes, const char* second, int64_t secondBytes, int64_t position,
                  std::string& error);
    // Writes the held bytes; false with the reason.
    bool Flush(std::string& error);

    std::string finalPath_, temporary_;
    int fd_ = -1;
    int64_t expected_ = 0;
    int64_t reserved_ = 0;  // the room Reserve took
    // How far the file reaches, and up to where its writing out has begun.
    int64_t end_ = 0, writtenOut_ = 0;
    // The bytes that continue the file past end_, short of the next offset
    // that kAlignedPiece divides (a buffer of that size once needed).
    std::unique_ptr<char[]> held_;
    int64_t heldBytes_ = 0;
    std::shared_ptr<Writeback> writeback_;
    std::unique_ptr<Sha512Stream> hash_;  // null once a write came out of order
    int64_t hashed_ = 0;                   // the bytes it has taken, from the start
    bool ownsTemporary_ = true;
};

// Deletes every temporary in `folder` that no live run holds and that is
// none of `inputs`; returns how many.
int RemoveStaleTemporaries(const std::string& folder, const std::vector<InputFile>& inputs);
// The same in each folder the files go to.
void RemoveStaleTemporariesBeside(const std::vector<StagedFile*>& files, const std::vector<InputFile>& inputs);

// The distinct folders of these paths ("" for the current one).
std::vector<std::string> FoldersOf(const std::vector<std::string>& paths);

// Installs the SIGINT and SIGTERM handlers that remove the open temporaries
// (and SIGBUS: a mapped capture that shrank).
void InstallInterruptCleanup();
// From now on the first SIGINT does not end the process: it only makes
// InterruptRequested true (a stream's run then ends its capture there and
// completes its outputs); a second one, or SIGTERM, cleans up as above.
void FinishOnFirstInterrupt();
bool InterruptRequested();

// Between these two, SIGINT and SIGTERM (on any thread) are held: once the
// first file has been renamed, the set is finished (or undone) whatever
// comes. A signal that came meanwhile ends the process at PublishingEnds,
// saying whether the outputs were replaced.
void PublishingBegins();
void PublishingEnds(bool replaced);

// A StagedFile for each name, in the order given. Throws InputError when
// another live run is writing one of the names.
std::vector<std::unique_ptr<StagedFile>> StageAll(const std::vector<std::string>& finalPaths);

// Refuses (InputError) final names of which one is a folder, one is given
// twice, one is one of `inputs`, by device and inode, through links, or one
// (an output or an input) has a reserved name.
void CheckOutputNames(const std::vector<std::string>& finals, const std::vector<InputFile>& inputs);

}  // namespace tessaleon::files
