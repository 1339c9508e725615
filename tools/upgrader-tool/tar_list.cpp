#include <cstdio>
#include <map>

#include "image/fit.h"
#include "tar_archive.h"
#include "tar_read.h"

namespace {

// What the device's tar cannot unpack although it reads it, or what the device refuses before
// it clears anything: a hard link must link to a file an earlier member made (the device makes
// it with link(2) relative to the folder, so never to an absolute target or one through ".."),
// and its symbolic links to absolute or ".." targets are made at the end, after whatever lies
// below them was unpacked into a folder of that name (and below a link to anywhere else it would
// write through the link). Empty when none.
std::string unpack_fault(const std::vector<tar_member> &members) {
    std::map<std::string, char> types;
    for (const tar_member &m : members)
        types.emplace(resolved_name(m.path), m.type);
    std::map<std::string, bool> files; // made so far
    for (const tar_member &m : members) {
        const std::string name = resolved_name(m.path);
        if (m.type == 'h') {
            const bool climbs =
                m.link.empty() || m.link[0] == '/' || m.link == ".." ||
                m.link.compare(0, 3, "../") == 0 || m.link.find("/../") != std::string::npos ||
                (m.link.size() >= 3 && m.link.compare(m.link.size() - 3, 3, "/..") == 0);
            if (climbs || files.count(resolved_name(m.link)) == 0)
                return "member '" + m.path + "' is a hard link to '" + m.link +
                       "', which is no file an earlier member of the archive makes";
        }
        if (m.type == '-' || m.type == 'h')
            files[name] = true;
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            auto above = types.find(name.substr(0, slash));
            if (above != types.end() && above->second == 'l')
                return "member '" + m.path + "' lies below the symbolic link '" +
                       name.substr(0, slash) + "'";
        }
    }
    return "";
}

} // namespace

uint64_t jffs2_bytes(const tar_member &member) {
    const std::string name = resolved_name(member.path);
    const size_t slash = name.rfind('/');
    const uint64_t name_length = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    uint64_t data = member.type == '-' && member.size > 0 ? static_cast<uint64_t>(member.size)
                    : member.type == 'l'                  ? member.link.size()
                                                          : 0;
    return jffs2_bytes(name_length, data);
}

gzip_tar_listing list_gzip_tar(const unsigned char *data, size_t size) {
    gzip_tar_listing out;
    gzip_source source(data, size);
    archive_reader reader;
    archive *a = reader.handle;
    std::string tar_error;
    size_t tar_error_at = 0;
    if (!open_tar(a, &source)) {
        tar_error = "tar: no tar header at byte 0 of the tar stream (" + archive_why(a) + ")";
    } else {
        // Where the last member's data ends in the tar stream: the end-of-archive marker, two
        // zero blocks, must follow there.
        int64_t member_end = 0;
        for (;;) {
            archive_entry *entry = nullptr;
            int status = archive_read_next_header(a, &entry);
            if (status == ARCHIVE_EOF) {
                if (archive_filter_bytes(a, 0) - member_end < 1024) {
                    char text[160];
                    snprintf(text, sizeof text,
                             "the tar stream ends at its byte %lld without the end-of-archive "
                             "marker (two zero blocks)",
                             static_cast<long long>(archive_filter_bytes(a, 0)));
                    tar_error = text;
                }
                break;
            }
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                char text[64];
                snprintf(text, sizeof text, " (at byte %lld of the tar stream)",
                         static_cast<long long>(member_end));
                tar_error = "tar: " + archive_why(a) + text;
                break;
            }
            out.members.push_back(member_of(entry));
            if (archive_entry_sparse_count(entry) > 0) {
                tar_error = "member '" + out.members.back().path +
                            "' is a sparse file, which the device's tar does not unpack";
                break;
            }
            if (out.members.back().type == '-')
                out.unpacked += static_cast<uint64_t>(out.members.back().size);
            out.jffs2 += jffs2_bytes(out.members.back());
            if (archive_read_data_skip(a) != ARCHIVE_OK) {
                tar_error = "tar: " + archive_why(a);
                break;
            }
            member_end = archive_filter_bytes(a, 0);
        }
    }
    if (tar_error.empty())
        tar_error = unpack_fault(out.members);
    tar_error_at = source.position();
    // The gzip stream is read to its trailer whatever tar made of it; a fault there comes first,
    // as it explains any the tar reader met.
    while (inflate_some(&source) > 0) {
    }
    if (!source.fault.empty()) {
        out.error = source.fault;
        out.error_at = source.fault_at;
    } else if (!tar_error.empty()) {
        out.error = tar_error;
        out.error_at = tar_error_at;
    } else {
        out.ok = true;
    }
    return out;
}
