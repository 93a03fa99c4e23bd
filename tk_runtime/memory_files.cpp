#include "tk_runtime/memory_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tcl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A file's bytes, or a folder's entries.
struct Node {
  bool folder = false;
  std::string_view bytes;
  std::set<std::string> entries;
};

struct Tree {
  std::string root;
  int64_t modified = 0;
  // By path below the root, folded to lower case; "" is the root. A folder's entries
  // keep the names' own case, as a listing shows them.
  std::map<std::string, Node, std::less<>> nodes;
};

// Set once, then only read; Tcl may ask for a file until the process ends.
const Tree* mounted = nullptr;

std::optional<uint32_t> read_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(in[i]);
  in.remove_prefix(4);
  return value;
}

// Names are matched as Windows matches them, whatever their case. Only ASCII letters
// are folded: the libraries carried have ASCII names only, so a name with any other
// letter matches none of them either way.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Tree> parse(std::string_view archive, std::string_view root, int64_t modified) {
  constexpr std::string_view kMagic = "VASKELFS";
  if (!archive.starts_with(kMagic)) return std::nullopt;
  std::string_view in = archive.substr(kMagic.size());
  const auto count = read_u32(in);
  if (!count) return std::nullopt;
  Tree tree{std::string(root), modified, {}};
  tree.nodes[""].folder = true;
  std::vector<std::pair<std::string, uint32_t>> files;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto name_size = read_u32(in);
    const auto size = read_u32(in);
    if (!name_size || !size || in.size() < *name_size) return std::nullopt;
    files.emplace_back(std::string(in.substr(0, *name_size)), *size);
    in.remove_prefix(*name_size);
  }
  for (const auto& [path, size] : files) {
    if (in.size() < size || path.empty() || path.front() == '/' || path.back() == '/' ||
        path.find("//") != std::string::npos) {
      return std::nullopt;
    }
    const auto [file, added] = tree.nodes.try_emplace(folded(path));
    if (!added) return std::nullopt;  // twice (in any case), or a folder already
    file->second.bytes = in.substr(0, size);
    in.remove_prefix(size);
    // Every folder above it, each listing the next step down.
    for (size_t end = path.size(); end != std::string::npos && end > 0;) {
      const size_t slash = path.rfind('/', end - 1);
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      const size_t start = slash == std::string::npos ? 0 : slash + 1;
      const auto [folder, new_folder] = tree.nodes.try_emplace(folded(parent));
      if (!new_folder && !folder->second.folder) return std::nullopt;  // a file already
      folder->second.folder = true;
      folder->second.entries.insert(path.substr(start, end - start));
      end = slash;
    }
  }
  return tree;
}

// The part of `text` below the mount, in lower case and with each run of separators
// made one, or nothing when it lies outside.
std::optional<std::string> below_root(std::string_view text) {
  const std::string_view root = mounted->root;
  if (text.size() < root.size() || folded(text.substr(0, root.size())) != folded(root)) {
    return std::nullopt;
  }
  text.remove_prefix(root.size());
  if (!text.empty() && text.front() != '/') return std::nullopt;  // "//./vaskelx"
  std::string below;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('/', start), text.size());
    if (end > start) {
      if (!below.empty()) below += '/';
      below += folded(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return below;
}

// Whether every step of a path below the mount is a name ("." and ".." are not).
bool plain(std::string_view below) {
  for (size_t start = 0; start <= below.size();) {
    const size_t end = std::min(below.find('/', start), below.size());
    const std::string_view step = below.substr(start, end - start);
    if (step == "." || step == ".." || step.find('\\') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

// The path below the mount of a path Tcl asks about, or nothing when it lies outside.
// A path written as the mount's own (those Tcl builds from tcl_library) is taken as it
// is: the system's normalisation, which asks the disk about each step, never gets to
// reshape it. Others are taken as Tcl normalises them.
std::optional<std::string> inside(Tcl_Obj* path) {
  int size = 0;
  const char* text = Tcl_GetStringFromObj(path, &size);
  const auto below = below_root(std::string_view(text, static_cast<size_t>(size)));
  if (below && plain(*below)) return below;
  Tcl_Obj* normal = Tcl_FSGetNormalizedPath(nullptr, path);
  if (normal == nullptr) return std::nullopt;
  text = Tcl_GetStringFromObj(normal, &size);
  return below_root(std::string_view(text, static_cast<size_t>(size)));
}

const Node* node_at(Tcl_Obj* path) {
  const auto below = inside(path);
  if (!below) return nullptr;
  const auto found = mounted->nodes.find(*below);
  return found == mounted->nodes.end() ? nullptr : &found->second;
}

int in_filesystem(Tcl_Obj* path, ClientData* /*data*/) { return inside(path) ? TCL_OK : -1; }

int stat_node(Tcl_Obj* path, Tcl_StatBuf* buf) {
  const Node* node = node_at(path);
  if (node == nullptr) {
    Tcl_SetErrno(ENOENT);
    return -1;
  }
  std::memset(buf, 0, sizeof *buf);
  buf->st_mode =
      static_cast<decltype(buf->st_mode)>(node->folder ? (S_IFDIR | 0555) : (S_IFREG | 0444));
  buf->st_nlink = 1;
  buf->st_size = static_cast<decltype(buf->st_size)>(node->bytes.size());
  buf->st_mtime = static_cast<decltype(buf->st_mtime)>(mounted->modified);
  buf->st_atime = buf->st_mtime;
  buf->st_ctime = buf->st_mtime;
  return 0;
}

int access_node(Tcl_Obj* path, int mode) {
  if (node_at(path) == nullptr) {
    Tcl_SetErrno(ENOENT);
    return -1;
  }
  constexpr int kWrite = 2;  // W_OK, the same number on every system
  if (mode & kWrite) {
    Tcl_SetErrno(EACCES);
    return -1;
  }
  return 0;
}

// An open file: its bytes and the read position.
struct Reader {
  std::string_view bytes;
  size_t at = 0;
};

int close_reader(ClientData data, Tcl_Interp* /*interp*/) {
  delete static_cast<Reader*>(data);
  return 0;
}

int read_bytes(ClientData data, char* buf, int wanted, int* /*error*/) {
  auto* reader = static_cast<Reader*>(data);
  const size_t count = std::min(static_cast<size_t>(wanted), reader->bytes.size() - reader->at);
  std::memcpy(buf, reader->bytes.data() + reader->at, count);
  reader->at += count;
  return static_cast<int>(count);
}

int refuse_write(ClientData /*data*/, const char* /*buf*/, int /*count*/, int* error) {
  *error = EACCES;
  return -1;
}

Tcl_WideInt seek_wide(ClientData data, Tcl_WideInt offset, int mode, int* error) {
  auto* reader = static_cast<Reader*>(data);
  const Tcl_WideInt base = mode == SEEK_SET   ? 0
                           : mode == SEEK_CUR ? static_cast<Tcl_WideInt>(reader->at)
                                              : static_cast<Tcl_WideInt>(reader->bytes.size());
  const Tcl_WideInt target = base + offset;
  if (target < 0 || target > static_cast<Tcl_WideInt>(reader->bytes.size())) {
    *error = EINVAL;
    return -1;
  }
  reader->at = static_cast<size_t>(target);
  return target;
}

int seek_narrow(ClientData data, long offset, int mode, int* error) {
  return static_cast<int>(seek_wide(data, offset, mode, error));
}

// No events to watch: the bytes are always there.
void watch_nothing(ClientData /*data*/, int /*mask*/) {}

int no_handle(ClientData /*data*/, int /*direction*/, ClientData* /*handle*/) { return TCL_ERROR; }

const Tcl_ChannelType reader_type = {
    "memory",      TCL_CHANNEL_VERSION_5,
    close_reader,  read_bytes,
    refuse_write,  seek_narrow,
    nullptr,  // setOptionProc
    nullptr,  // getOptionProc
    watch_nothing, no_handle,
    nullptr,  // close2Proc
    nullptr,  // blockModeProc: never blocks
    nullptr,  // flushProc
    nullptr,  // handlerProc
    seek_wide,
    nullptr,  // threadActionProc
    nullptr,  // truncateProc
};

Tcl_Channel open_node(Tcl_Interp* interp, Tcl_Obj* path, int mode, int /*permissions*/) {
  const Node* node = node_at(path);
  const int error = node == nullptr                                               ? ENOENT
                    : node->folder                                                ? EISDIR
                    : (mode & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) ? EACCES
                                                                                  : 0;
  if (error != 0) {
    Tcl_SetErrno(error);
    if (interp != nullptr) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't open \"%s\": %s", Tcl_GetString(path),
                                             Tcl_PosixError(interp)));
    }
    return nullptr;
  }
  static unsigned opened = 0;
  const std::string name = "memory" + std::to_string(++opened);
  return Tcl_CreateChannel(&reader_type, name.c_str(), new Reader{node->bytes}, TCL_READABLE);
}

bool wanted_type(const Node& node, const Tcl_GlobTypeData* types) {
  if (types == nullptr) return true;
  if (types->perm & TCL_GLOB_PERM_W) return false;
  const int kinds = types->type & (TCL_GLOB_TYPE_DIR | TCL_GLOB_TYPE_FILE);
  if (kinds == 0) return types->type == 0;
  return (kinds & (node.folder ? TCL_GLOB_TYPE_DIR : TCL_GLOB_TYPE_FILE)) != 0;
}

int match_in_folder(Tcl_Interp* interp, Tcl_Obj* result, Tcl_Obj* path, const char* pattern,
                    Tcl_GlobTypeData* types) {
  // This tree holds no mount points of other filesystems.
  if (types != nullptr && (types->type & TCL_GLOB_TYPE_MOUNT)) return TCL_OK;
  const Node* node = node_at(path);
  if (node == nullptr) return TCL_OK;
  if (pattern == nullptr) {  // the path itself, if it is of the type asked for
    if (wanted_type(*node, types)) Tcl_ListObjAppendElement(interp, result, path);
    return TCL_OK;
  }
  if (!node->folder) return TCL_OK;
  const std::string below = *inside(path);
  for (const std::string& name : node->entries) {
    if (!Tcl_StringCaseMatch(name.c_str(), pattern, /*nocase=*/1)) continue;
    const std::string child = folded(below.empty() ? name : below + "/" + name);
    if (!wanted_type(mounted->nodes.find(child)->second, types)) continue;
    Tcl_Obj* name_obj = Tcl_NewStringObj(name.data(), static_cast<int>(name.size()));
    Tcl_IncrRefCount(name_obj);
    Tcl_ListObjAppendElement(interp, result, Tcl_FSJoinToPath(path, 1, &name_obj));
    Tcl_DecrRefCount(name_obj);
  }
  return TCL_OK;
}

// Tcl takes a missing way to delete as a file already gone, so deleting is refused
// outright.
int refuse_delete(Tcl_Obj* /*path*/) {
  Tcl_SetErrno(EACCES);
  return -1;
}

int refuse_remove(Tcl_Obj* path, int /*recursive*/, Tcl_Obj** error_path) {
  *error_path = path;
  Tcl_IncrRefCount(path);
  Tcl_SetErrno(EACCES);
  return -1;
}

// Whatever else is not served here (creating, linking, loading) fails as Tcl's own
// default, "no such file".
const Tcl_Filesystem memory_filesystem = {
    "memory",
    sizeof(Tcl_Filesystem),
    TCL_FILESYSTEM_VERSION_1,
    in_filesystem,
    nullptr,  // dupInternalRepProc
    nullptr,  // freeInternalRepProc
    nullptr,  // internalToNormalizedProc
    nullptr,  // createInternalRepProc
    nullptr,  // normalizePathProc
    nullptr,  // filesystemPathTypeProc
    nullptr,  // filesystemSeparatorProc: "/"
    stat_node,
    access_node,
    open_node,
    match_in_folder,
    nullptr,  // utimeProc
    nullptr,  // linkProc
    nullptr,  // listVolumesProc
    nullptr,  // fileAttrStringsProc
    nullptr,  // fileAttrsGetProc
    nullptr,  // fileAttrsSetProc
    nullptr,  // createDirectoryProc
    refuse_remove,
    refuse_delete,
    nullptr,    // copyFileProc
    nullptr,    // renameFileProc
    nullptr,    // copyDirectoryProc
    stat_node,  // lstatProc: no links here
    nullptr,    // loadFileProc
    nullptr,    // getCwdProc
    nullptr,    // chdirProc
};

}  // namespace

bool mount_memory_files(std::string_view archive, std::string_view root, int64_t modified) {
  if (mounted != nullptr) return true;
  auto tree = parse(archive, root, modified);
  if (!tree) return false;
  mounted = new Tree(std::move(*tree));
  if (Tcl_FSRegister(nullptr, &memory_filesystem) == TCL_OK) return true;
  mounted = nullptr;
  return false;
}
