// Fake volumes, files, device-path-from-text and load-file-2 (fake_files.h).
#include "tests/fakefw/fake_files.h"

#include <string.h>

#include <algorithm>
#include <deque>

namespace {

// Protocol records handed to the loader; `index` leads back to the state.
struct FileObject {
  // Must stay the first member: open_file_of() casts the protocol pointer back to the whole
  // object.
  EfiFileProtocol proto;
  // Position in FilesState::open_files.
  uint32_t index;
};

struct VolumeObject {
  // Must stay first, because open_volume() casts this pointer back to VolumeObject.
  EfiSimpleFileSystemProtocol proto;
  // Position in FilesState::volumes.
  uint32_t index;
};

struct LoadFileObject {
  // Must stay first, because load_file() casts this pointer back to LoadFileObject.
  EfiLoadFile2Protocol proto;
  uint32_t index;
};

struct OpenFile {
  uint32_t volume;
  int file;  // index into the volume's files, -1 for the root directory
  uint64_t position;
  // Closed entries stay in open_files, which keeps the indexes valid and lets a second Close be
  // counted as bad.
  bool open;
};

struct Volume {
  EfiHandle handle;
  std::vector<FakeFileSetup> files;
  // Includes the end node; empty when the volume was added without a device path.
  std::vector<uint8_t> path;
};

struct LoadFileService {
  FakeLoadFile2Setup setup;
  std::vector<uint8_t> path;
};

struct FilesState {
  // The object lists are deques because callers hold pointers into them: push_back on a deque
  // leaves existing elements where they are, while a vector could move them.
  std::deque<VolumeObject> volume_objects;
  std::deque<FileObject> file_objects;
  std::deque<LoadFileObject> load_file_objects;
  std::vector<Volume> volumes;
  std::vector<OpenFile> open_files;
  std::vector<LoadFileService> load_files;
  FakeFileActivity activity;
  EfiDevicePathFromTextProtocol text_to_path;
  std::vector<std::pair<std::u16string, std::vector<uint8_t>>> text_maps;
  std::vector<std::u16string> text_requests;
  std::vector<FakeLoadFileCall> load_file_calls;
  std::deque<std::vector<uint8_t>> kept_paths;  // device paths installed on handles
};

FilesState* files_state;

// Opens a log entry and returns at once when a failure is injected, so whatever stands before it
// in a function happens even for injected failures. It declares locals that END uses, so it goes
// once at function scope.
#define BEGIN(name)                                                          \
  EfiStatus injected_;                                                       \
  int call_ = fake_call_begin(name, FAKE_BOOT_SERVICE, &injected_);          \
  if (injected_ != EFI_SUCCESS) return fake_call_end(call_, injected_)
#define END(status) return fake_call_end(call_, (status))

// A null pointer gives the same empty string as empty text; callers that care must test the
// pointer themselves.
std::u16string from_units(const EfiChar16* text) {
  std::u16string out;
  if (!text) return out;
  while (*text) out.push_back(*text++);
  return out;
}

// Low byte first, as device paths store it: 0x1234 becomes 34 12.
void push_u16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

// Bytes of a device path through its end node (at most 4 KiB, stops at a
// node shorter than its header).
std::vector<uint8_t> copy_path(const EfiDevicePathProtocol* path) {
  std::vector<uint8_t> out;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  while (p && out.size() < 4096) {
    // Bytes 2 and 3 of a node hold its whole length, header included, low byte first. A length
    // below 4 could not even cover the header, and 0 would keep the loop on the same node.
    uint32_t length = p[2] | (p[3] << 8);
    if (length < 4) break;
    out.insert(out.end(), p, p + length);
    if (p[0] == EFI_DEVICE_PATH_TYPE_END && p[1] == EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE) break;
    p += length;
  }
  return out;
}

EfiStatus file_close(EfiFileProtocol* self);
EfiStatus file_open(EfiFileProtocol* self, EfiFileProtocol** new_handle, const EfiChar16* name, uint64_t mode,
                    uint64_t attributes);
EfiStatus file_read(EfiFileProtocol* self, EfiUintn* size, void* buffer);
EfiStatus file_get_info(EfiFileProtocol* self, const EfiGuid* type, EfiUintn* size, void* buffer);

EfiFileProtocol* new_file_object(uint32_t volume, int file) {
  // The entry goes in first, so that its index is size() - 1 below. Each call makes a new entry
  // with its own position, even for a file already open.
  files_state->open_files.push_back({volume, file, 0, true});
  files_state->activity.open_handles++;
  FileObject object = {};
  object.proto.Revision = 0x10000;
  object.proto.Open = file_open;
  object.proto.Close = file_close;
  object.proto.Read = file_read;
  object.proto.GetInfo = file_get_info;
  object.index = static_cast<uint32_t>(files_state->open_files.size() - 1);
  files_state->file_objects.push_back(object);
  return &files_state->file_objects.back().proto;
}

// The reference points into a vector that new_file_object() grows, so it must not be used after
// such a call.
OpenFile& open_file_of(EfiFileProtocol* self) {
  return files_state->open_files[reinterpret_cast<FileObject*>(self)->index];
}

// Null stands for the root directory, which has no setup; callers treat it as a directory.
const FakeFileSetup* file_of(const OpenFile& f) {
  if (f.file < 0) return nullptr;
  return &files_state->volumes[f.volume].files[f.file];
}

EfiStatus file_open(EfiFileProtocol* self, EfiFileProtocol** new_handle, const EfiChar16* name, uint64_t mode,
                    uint64_t) {
  // The name is recorded before BEGIN, so opens that fail by injection or bad arguments also show
  // up in the activity.
  std::u16string wanted = from_units(name);
  files_state->activity.opened.push_back(wanted);
  BEGIN("Open");
  if (!new_handle || !name || mode != EFI_FILE_MODE_READ) END(EFI_INVALID_PARAMETER);
  OpenFile& dir = open_file_of(self);
  // Only an open root handle can open anything; names are always full paths from the root, never
  // relative to a subdirectory.
  if (!dir.open || dir.file >= 0) END(EFI_INVALID_PARAMETER);
  // An empty name opens the root again, as a separate handle that needs its own Close.
  if (wanted.empty()) {
    *new_handle = new_file_object(dir.volume, -1);
    END(EFI_SUCCESS);
  }
  const std::vector<FakeFileSetup>& files = files_state->volumes[dir.volume].files;
  for (size_t i = 0; i < files.size(); i++) {
    // The match is exact, including case and separators.
    if (files[i].path == wanted) {
      *new_handle = new_file_object(dir.volume, static_cast<int>(i));
      END(EFI_SUCCESS);
    }
  }
  END(EFI_NOT_FOUND);
}

EfiStatus file_close(EfiFileProtocol* self) {
  BEGIN("Close");
  OpenFile& f = open_file_of(self);
  if (!f.open) {
    files_state->activity.bad_closes++;
    END(EFI_INVALID_PARAMETER);
  }
  f.open = false;
  // Lowered only for a handle that was open, so the count returns to 0 exactly when each handle
  // has been closed.
  files_state->activity.open_handles--;
  END(EFI_SUCCESS);
}

EfiStatus file_read(EfiFileProtocol* self, EfiUintn* size, void* buffer) {
  BEGIN("Read");
  OpenFile& f = open_file_of(self);
  if (!f.open || !size || (*size && !buffer)) END(EFI_INVALID_PARAMETER);
  const FakeFileSetup* setup = file_of(f);
  uint32_t asked = *size;
  if (!setup || setup->directory) {
    // A directory read hands out directory entries.
    uint32_t n = std::min<uint32_t>(asked, 96);
    // The entries are filler bytes, at most 96 per call. The position does not move, so a
    // directory read never reaches an end.
    memset(buffer, 0xEE, n);
    *size = n;
    END(EFI_SUCCESS);
  }
  if (setup->read_reports_zero) {
    *size = 0;
    END(EFI_SUCCESS);
  }
  // At the end of the data left is 0, and the read succeeds with a size of 0.
  uint64_t left = setup->data.size() > f.position ? setup->data.size() - f.position : 0;
  // With 10 bytes of data, position 8 and 4 asked, n is 2; a max_read of 1 then cuts it to 1.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(asked, left));
  if (setup->max_read && n > setup->max_read) n = setup->max_read;
  memcpy(buffer, setup->data.data() + f.position, n);
  // The position moves by the bytes really copied, even when read_reports_more makes the reported
  // size asked + 1.
  f.position += n;
  *size = setup->read_reports_more ? asked + 1 : n;
  END(EFI_SUCCESS);
}

EfiStatus file_get_info(EfiFileProtocol* self, const EfiGuid* type, EfiUintn* size, void* buffer) {
  BEGIN("GetInfo");
  OpenFile& f = open_file_of(self);
  if (!f.open || !type || !size || !efi_guid_equal(*type, EFI_FILE_INFO_ID)) END(EFI_INVALID_PARAMETER);
  const FakeFileSetup* setup = file_of(f);
  std::u16string base;
  if (setup) {
    // Only the last path component is reported: "EFI\\a.img" gives "a.img". The root keeps an
    // empty name.
    size_t cut = setup->path.rfind(u'\\');
    base = cut == std::u16string::npos ? setup->path : setup->path.substr(cut + 1);
  }
  // Two bytes per unit plus the terminating 0, so "a.img" needs 12 bytes beyond the fixed part.
  uint32_t needed = EFI_FILE_INFO_FIXED_SIZE + 2 * static_cast<uint32_t>(base.size() + 1);
  // The needed size is reported before the buffer is touched, so a caller can probe with size 0
  // and call again.
  if (*size < needed) {
    *size = needed;
    END(EFI_BUFFER_TOO_SMALL);
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  memset(out, 0, EFI_FILE_INFO_FIXED_SIZE);
  uint64_t file_size = 0;
  // The override changes only what is reported here; Read still works from the real data, so the
  // two can be made to disagree.
  if (setup) file_size = setup->size_overridden ? setup->reported_size : setup->data.size();
  uint64_t attribute = (!setup || setup->directory) ? EFI_FILE_DIRECTORY : 0;
  uint64_t info_size = needed;
  // Fields are copied to byte offsets, so the caller's buffer needs no particular alignment.
  memcpy(out + offsetof(EfiFileInfo, Size), &info_size, 8);
  memcpy(out + offsetof(EfiFileInfo, FileSize), &file_size, 8);
  memcpy(out + offsetof(EfiFileInfo, PhysicalSize), &file_size, 8);
  memcpy(out + offsetof(EfiFileInfo, Attribute), &attribute, 8);
  memcpy(out + EFI_FILE_INFO_FIXED_SIZE, base.c_str(), 2 * (base.size() + 1));
  *size = needed;
  END(EFI_SUCCESS);
}

EfiStatus open_volume(EfiSimpleFileSystemProtocol* self, EfiFileProtocol** root) {
  BEGIN("OpenVolume");
  if (!root) END(EFI_INVALID_PARAMETER);
  uint32_t volume = reinterpret_cast<VolumeObject*>(self)->index;
  *root = new_file_object(volume, -1);
  // Counted after the argument check, so refused and injected calls are left out.
  files_state->activity.open_volumes++;
  files_state->activity.volumes_opened.push_back(files_state->volumes[volume].handle);
  END(EFI_SUCCESS);
}

EfiDevicePathProtocol* convert_text_to_device_path(const EfiChar16* text) {
  EfiStatus injected;
  // BEGIN and END do not fit a function that returns a pointer, so each way out has to close its
  // log entry by hand.
  int call = fake_call_begin("ConvertTextToDevicePath", FAKE_BOOT_SERVICE, &injected);
  std::u16string wanted = from_units(text);
  // Recorded before the injected failure is acted on, so failed requests are listed too.
  files_state->text_requests.push_back(wanted);
  if (injected != EFI_SUCCESS) {
    fake_call_end(call, injected);
    return nullptr;
  }
  std::vector<uint8_t> path;
  bool mapped = false;
  // The search does not stop at a match, so when a text was mapped twice the later mapping wins.
  for (const auto& m : files_state->text_maps) {
    if (m.first == wanted) {
      path = m.second;
      mapped = true;
    }
  }
  if (!mapped) {
    size_t colon = wanted.find(u':');
    unsigned number = 0;
    // The colon must lie beyond position 3, so at least one character stands for the number:
    // "VOL12:\\a" has its colon at 5 and gives 12.
    if (wanted.compare(0, 3, u"VOL") == 0 && colon != std::u16string::npos && colon > 3) {
      for (size_t i = 3; i < colon; i++) number = number * 10 + (wanted[i] - u'0');
    }
    // Volume 0, a number past the last volume, or a volume without a device path falls through to
    // a plain file-path node holding the whole text.
    if (number >= 1 && number <= files_state->volumes.size() && !files_state->volumes[number - 1].path.empty()) {
      const std::vector<uint8_t>& vol = files_state->volumes[number - 1].path;
      // Drops the 4-byte end node so that the file node can follow; a new end node closes the
      // joined path below.
      path.assign(vol.begin(), vol.end() - 4);
      std::vector<uint8_t> node = file_path_node(wanted.substr(colon + 1));
      path.insert(path.end(), node.begin(), node.end());
    } else {
      path = file_path_node(wanted);
    }
    std::vector<uint8_t> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
  }
  void* pool = nullptr;
  // Goes through the loader's own system_table, which must be set by now since fake_reset() leaves
  // it null. The allocation is a separate log entry after this one and can itself be made to fail.
  if (system_table->BootServices->AllocatePool(EfiBootServicesData, static_cast<EfiUintn>(path.size()), &pool) !=
      EFI_SUCCESS) {
    fake_call_end(call, EFI_OUT_OF_RESOURCES);
    return nullptr;
  }
  memcpy(pool, path.data(), path.size());
  fake_call_end(call, EFI_SUCCESS);
  return static_cast<EfiDevicePathProtocol*>(pool);
}

// Always answers null and leaves no log entry.
EfiDevicePathProtocol* convert_text_to_device_node(const EfiChar16*) { return nullptr; }

EfiStatus load_file(EfiLoadFile2Protocol* self, EfiDevicePathProtocol* file_path, EfiBoolean boot_policy,
                    EfiUintn* size, void* buffer) {
  BEGIN("LoadFile");
  LoadFileService& service = files_state->load_files[reinterpret_cast<LoadFileObject*>(self)->index];
  FakeLoadFileCall record;
  record.file_path = copy_path(file_path);
  record.boot_policy = boot_policy;
  record.size_in = size ? *size : 0;
  record.with_buffer = buffer != nullptr;
  // Recorded before the arguments are checked, so a call with a null size is listed as well, with
  // size_in 0.
  files_state->load_file_calls.push_back(record);
  if (!size) END(EFI_INVALID_PARAMETER);
  const FakeLoadFile2Setup& setup = service.setup;
  if (!buffer) {
    *size = setup.probe_size_overridden ? setup.probe_size : static_cast<uint32_t>(setup.data.size());
    END(setup.probe_status);
  }
  // A failing load leaves both the buffer and *size as they were.
  if (setup.load_status != EFI_SUCCESS) END(setup.load_status);
  uint32_t reported = setup.load_size_overridden ? setup.load_size : static_cast<uint32_t>(setup.data.size());
  // Copies no more than the buffer or the data holds, whatever size is reported. With 100 bytes of
  // data, a load_size of 150 and a buffer of 120, it copies 100 and reports 150.
  uint32_t copied = std::min<uint32_t>(std::min<uint32_t>(reported, *size), static_cast<uint32_t>(setup.data.size()));
  memcpy(buffer, setup.data.data(), copied);
  *size = reported;
  END(EFI_SUCCESS);
}

}  // namespace

void fake_files_reset() {
  // This frees the records that installed protocols point to, which is why it belongs after
  // fake_reset(): interfaces from the previous setup must no longer be in use.
  delete files_state;
  files_state = new FilesState();
  files_state->text_to_path.ConvertTextToDeviceNode = convert_text_to_device_node;
  files_state->text_to_path.ConvertTextToDevicePath = convert_text_to_device_path;
}

std::vector<uint8_t> file_path_node(const std::u16string& text) {
  std::vector<uint8_t> node = {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH, 0, 0};
  for (char16_t c : text) push_u16(&node, c);
  push_u16(&node, 0);
  // The length is filled in last, when the text is complete: "a" gives 4 + 2 + 2 = 8 bytes.
  node[2] = static_cast<uint8_t>(node.size());
  node[3] = static_cast<uint8_t>(node.size() >> 8);
  return node;
}

std::vector<uint8_t> end_node() { return {EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0}; }

EfiHandle fake_add_volume(EfiHandle handle, const std::vector<FakeFileSetup>& files, bool with_device_path) {
  uint32_t index = static_cast<uint32_t>(files_state->volumes.size());
  Volume volume;
  volume.files = files;
  if (with_device_path) {
    // Vendor hardware node: type 1, subtype 4, length 20, a GUID per volume.
    volume.path = {EFI_DEVICE_PATH_TYPE_HARDWARE, 4, 20, 0};
    // Makes each volume's path distinct: the first has 0xF11E0001, stored as 01 00 1E F1. With the
    // 4 header bytes and the 12 below, the node comes to its stated 20.
    uint32_t data1 = 0xF11E0000u + index + 1;
    for (int i = 0; i < 4; i++) volume.path.push_back(static_cast<uint8_t>(data1 >> (8 * i)));
    for (int i = 0; i < 12; i++) volume.path.push_back(static_cast<uint8_t>(0x50 + i));
    std::vector<uint8_t> end = end_node();
    volume.path.insert(volume.path.end(), end.begin(), end.end());
  }
  VolumeObject object = {};
  object.proto.Revision = 0x10000;
  object.proto.OpenVolume = open_volume;
  object.index = index;
  files_state->volume_objects.push_back(object);
  handle = fake_install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &files_state->volume_objects.back().proto);
  // Taken from the install call, because the handle passed in may be null and a new one made.
  volume.handle = handle;
  files_state->volumes.push_back(volume);
  if (with_device_path) {
    // The protocol database gets a pointer into this copy, which has to stay put while more
    // volumes are added.
    files_state->kept_paths.push_back(files_state->volumes.back().path);
    fake_install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, files_state->kept_paths.back().data());
  }
  return handle;
}

std::vector<uint8_t> fake_volume_device_path(EfiHandle volume) {
  // Gives the first volume on that handle; an unknown handle gives an empty path.
  for (const Volume& v : files_state->volumes) {
    if (v.handle == volume) return v.path;
  }
  return {};
}

void fake_install_text_to_path() {
  fake_install_protocol(nullptr, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &files_state->text_to_path);
}

void fake_map_text_to_path(const std::u16string& text, const std::vector<uint8_t>& path) {
  // Mappings are tried before the "VOLn:" form, so a mapping can replace the result for such a
  // text too.
  files_state->text_maps.push_back({text, path});
}

const std::vector<std::u16string>& fake_text_to_path_requests() { return files_state->text_requests; }

const FakeFileActivity& fake_file_activity() { return files_state->activity; }

std::vector<uint8_t> initrd_media_path_bytes() {
  // Vendor media node (4, 3, length 20) with 5568E427-68FC-4F3D-AC74-CA555231CC68, then the end node.
  return {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
          0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
}

EfiHandle fake_install_load_file2(const FakeLoadFile2Setup& setup, const std::vector<uint8_t>* path) {
  LoadFileService service;
  service.setup = setup;
  service.path = path ? *path : initrd_media_path_bytes();
  files_state->load_files.push_back(service);
  LoadFileObject object = {};
  object.proto.LoadFile = load_file;
  // load_file() finds its service by index, because load_files is a vector whose elements move as
  // it grows.
  object.index = static_cast<uint32_t>(files_state->load_files.size() - 1);
  files_state->load_file_objects.push_back(object);
  files_state->kept_paths.push_back(service.path);
  EfiHandle handle = fake_install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, files_state->kept_paths.back().data());
  fake_install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &files_state->load_file_objects.back().proto);
  return handle;
}

const std::vector<FakeLoadFileCall>& fake_load_file_calls() { return files_state->load_file_calls; }
