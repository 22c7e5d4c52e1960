// How the output file reaches its path, decided from facts about what is there: the one place
// where the rules live, so that the code that acts on them only carries a plan out.
#pragma once

namespace mkzwtk {

// What is known of the path's target, learned on the file held open (not by a second lookup).
// Facts that could not be learned are given as the strictest answer by whoever gathers them.
struct TargetFacts {
    bool exists = false;            // the name holds a file
    bool folder = false;            // ... which is a folder
    bool regular = false;           // ... which is a regular file (else a device, FIFO, socket)
    bool through_descriptor = false;  // reached through a descriptor link such as /dev/fd/3
    unsigned long links = 1;        // its hard links (0: deleted, reachable only by descriptor)
    bool standard_output = false;   // standard output writes to this very file or pipe (a
                                    // character device does not count: it keeps nothing)
    bool folder_unknown = false;    // a regular file whose folder and name could not be
                                    // checked to be its own (no new file can be put there)
    bool rename_forbidden = false;  // its folder forbids replacing it (append-only, mount point)
    bool new_file_refused = false;  // no new file can be made in its folder, or not named there
    bool identity_refused = false;  // a new file cannot carry its owner, flags or attributes
};

enum class OutputWay {
    create,    // a new file, named once complete
    replace,   // a new file renamed over the old one once complete
    in_place,  // the file itself, backed up first when it is a regular file
    refuse,    // nothing is written; `reason` says why
};

struct OutputPlan {
    OutputWay way = OutputWay::refuse;
    bool backup = false;  // in place: keep a copy of the old content until the write is done
    int reason = 0;       // refuse: the error value to report (see OutputFile::open)
};

// Turns the facts into the way to write. Pure; never fails.
OutputPlan plan_output(const TargetFacts& facts);

}  // namespace mkzwtk
