// Putting a run's files in place as one transaction. Before the first
// rename, each folder the files go to gets a journal, ".RUN.tessaleon-journal",
// that lists them: each final name, its temporary, its backup and the inode
// of the new file; it is written and synced, and locked while the run lives.
// Each file then takes its final name, the earlier file (or link) there kept
// under the backup name; once all are in place the backups and the journal
// go. A publish that fails half way puts every earlier file back.
//
// A journal that nobody holds is what a killed or crashed publish left: the
// next run in that folder first completes it (every new file was complete and
// on disk before the journal was written) or, where that cannot be done,
// undoes it, so that every name holds either this run's file or the earlier
// one, data and metadata alike, and no backup is left.
#pragma once

#include <string>
#include <vector>

#include "staged_file.h"

namespace tessaleon::files {

// Puts the files in place, in order, all or none: each is first made complete
// and durable; then the journal, then the renames, with SIGINT and SIGTERM
// held until the last is done; if a rename fails the earlier ones are undone.
// Throws RunError naming the file that failed.
void PublishAll(const std::vector<StagedFile*>& files);

// Completes or undoes the publish of every dead run in `folder`; warns of
// each and returns how many there were.
int RecoverFolder(const std::string& folder);
// The same in each folder these paths lie in.
void RecoverFoldersOf(const std::vector<std::string>& paths);

}  // namespace tessaleon::files
