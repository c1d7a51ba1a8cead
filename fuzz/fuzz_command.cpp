// SPDX-License-Identifier: BSD-2-Clause
// The whole command on an arbitrary archive file, in-process: test (-t),
// list (-l), inspect (-i), tree (-tr), extract (-d) and repair (-r) into a
// private directory.  Each mode must return one of the documented statuses
// and must create nothing outside its destination.
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "cli/extract.h"
#include "cli/views.h"
#include "core/base.h"
#include "core/selectors.h"
#include "fuzz/fuzz_common.h"
#include "repair/repair_cmd.h"

namespace {

bool status_ok(int s) { return s == 0 || s == 2 || s == 3; }

}  // namespace

FUZZ_TARGET(command) {
    ulvar_set_progname("ulvar");
    fuzz::temp_dir tmp;
    // Destinations sit two levels down, so a stored path that climbs one or
    // two levels out of them would show up in these two listings.
    const std::string a = tmp.dir + "/a", b = a + "/b";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    const std::string archive = tmp.write("a/b/in.archive", data, size);
    const std::string dest = b + "/out", repaired = b + "/repaired";
    const date_filter none{-1, -1, 0};

    FUZZ_CHECK(status_ok(cmd_extract(archive.c_str(), nullptr, OVERWRITE_NEVER, 0, nullptr, 0,
                                     &none)));
    FUZZ_CHECK(status_ok(cmd_list(archive.c_str(), nullptr, 0, &none)));
    FUZZ_CHECK(status_ok(cmd_inspect(archive.c_str(), nullptr, 0, &none)));
    FUZZ_CHECK(status_ok(cmd_tree(archive.c_str(), nullptr, 0, &none)));
    FUZZ_CHECK(fuzz::dir_names(b) == "in.archive\n");

    FUZZ_CHECK(status_ok(
        cmd_extract(archive.c_str(), dest.c_str(), OVERWRITE_FORCE, 1, nullptr, 0, &none)));
    FUZZ_CHECK(status_ok(
        repair_archive("ulvar", archive.c_str(), repaired.c_str(), 3, nullptr, 1, 0.05)));

    FUZZ_CHECK(fuzz::dir_names(tmp.dir) == "a\n");
    FUZZ_CHECK(fuzz::dir_names(a) == "b\n");
    const std::string after = fuzz::dir_names(b);
    for (size_t start = 0; start < after.size();) {
        const size_t end = after.find('\n', start);
        const std::string name = after.substr(start, end - start);
        FUZZ_CHECK(name == "in.archive" || name == "out" || name == "repaired");
        start = end + 1;
    }
    return 0;
}
