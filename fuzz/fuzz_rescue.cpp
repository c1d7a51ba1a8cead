// SPDX-License-Identifier: BSD-2-Clause
// The rescue scan on an arbitrary image: it returns a documented status,
// writes only below its destination, and calls an archive exact only when
// it is one: every archive it writes as exact is checked again here, its
// record (when it has one) whole and every entry verified.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base.h"
#include "fuzz/fuzz_common.h"
#include "repair/heal.h"
#include "repair/rescue.h"

FUZZ_TARGET(rescue) {
    ulvar_set_progname("ulvar");
    fuzz::temp_dir tmp;
    const std::string image = tmp.write("image", data, size);
    const std::string out = tmp.dir + "/out";
    std::vector<rescued_archive> found;
    const int s = rescue_image("ulvar", image.c_str(), out.c_str(), &found);
    FUZZ_CHECK(s == 0 || s == 2 || s == 3);
    FUZZ_CHECK(s != 0 || !found.empty());
    for (const rescued_archive& a : found) {
        FUZZ_CHECK(a.path.compare(0, out.size() + 1, out + "/") == 0);
        if (!a.exact) continue;
        heal_outcome h;
        FUZZ_CHECK(heal_archive(a.path.c_str(), &h, false) == 0);
        FUZZ_CHECK(!h.has_record || (h.complete && h.lay.head_len == a.entries_end));
        const int fd = open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
        FUZZ_CHECK(fd >= 0 && heal_entries_verify(fd, a.entries_end));
        close(fd);
    }
    const std::string top = fuzz::dir_names(tmp.dir);
    FUZZ_CHECK(top == "image\n" || top == "image\nout\n" || top == "out\nimage\n");
    return 0;
}
