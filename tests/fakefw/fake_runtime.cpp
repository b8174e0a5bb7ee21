// The fake's runtime services: variables, SetVirtualAddressMap (recorded),
// the others answered EFI_UNSUPPORTED.
#include <stdlib.h>
#include <string.h>

#include "tests/fakefw/fake_state.h"

namespace {

// ---------------------------------------------------------------------------
// Runtime services
// ---------------------------------------------------------------------------
Variable* find_variable(const EfiChar16* name, const EfiGuid* vendor) {
  // Compares the whole name, case included, so name must be non-null and terminated. The pointer
  // returned refers into the vector and holds only until a variable is added or erased.
  for (Variable& v : fake_state->variables) {
    if (v.name == std::u16string(name) && efi_guid_equal(v.vendor, *vendor)) return &v;
  }
  return nullptr;
}

EfiStatus fw_get_variable(const EfiChar16* name, const EfiGuid* vendor, uint32_t* attributes, EfiUintn* data_size,
                          void* data) {
  BEGIN("GetVariable", FAKE_RUNTIME_SERVICE);
  if (!name || !vendor || !data_size) END(EFI_INVALID_PARAMETER);
  Variable* v = find_variable(name, vendor);
  if (!v) END(EFI_NOT_FOUND);
  // Too small a buffer gets the size needed and no data, so a caller may ask with size 0 first.
  if (*data_size < v->data.size()) {
    *data_size = static_cast<EfiUintn>(v->data.size());
    END(EFI_BUFFER_TOO_SMALL);
  }
  // A null buffer is accepted only for an empty value, which has nothing to copy. Such a value can
  // come from fake_set_variable, since SetVariable treats size 0 as deletion.
  if (!data && !v->data.empty()) END(EFI_INVALID_PARAMETER);
  if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  *data_size = static_cast<EfiUintn>(v->data.size());
  if (attributes) *attributes = v->attributes;
  END(EFI_SUCCESS);
}

// Creates, replaces or deletes a variable, depending on the size, the attributes and whether the
// name is already there.
EfiStatus fw_set_variable(const EfiChar16* name, const EfiGuid* vendor, uint32_t attributes, EfiUintn size,
                          const void* data) {
  BEGIN("SetVariable", FAKE_RUNTIME_SERVICE);
  if (!name || !vendor) END(EFI_INVALID_PARAMETER);
  Variable* v = find_variable(name, vendor);
  // Either a zero size or zero attributes means delete, and deleting a variable that does not
  // exist is an error.
  if (size == 0 || attributes == 0) {
    if (!v) END(EFI_NOT_FOUND);
    // Subtracting the start of the storage turns the pointer into the index that erase needs.
    fake_state->variables.erase(fake_state->variables.begin() + (v - fake_state->variables.data()));
    END(EFI_SUCCESS);
  }
  if (!data) END(EFI_INVALID_PARAMETER);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (v) {
    // An existing variable takes over the new attributes and the new value as a whole; nothing is
    // appended or merged.
    v->attributes = attributes;
    v->data.assign(bytes, bytes + size);
  } else {
    fake_state->variables.push_back({name, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + size)});
  }
  END(EFI_SUCCESS);
}

EfiStatus fw_get_next_variable_name(EfiUintn*, EfiChar16*, EfiGuid*) {
  BEGIN("GetNextVariableName", FAKE_RUNTIME_SERVICE);
  // The list of names looks empty even when variables are stored, so an enumeration stops at its
  // first step.
  END(EFI_NOT_FOUND);
}

EfiStatus fw_set_virtual_address_map(EfiUintn map_size, EfiUintn desc_size, uint32_t desc_version,
                                     EfiMemoryDescriptor* map) {
  BEGIN("SetVirtualAddressMap", FAKE_RUNTIME_SERVICE);
  FakeVirtualMapCall call{map_size, desc_size, desc_version, {}};
  // The descriptors are copied as raw bytes because the caller's map may change or vanish after
  // the call.
  if (map_size && map) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(map);
    call.descriptors.assign(p, p + map_size);
  }
  // Recorded before the checks, so a test also sees the calls refused below. A call with an
  // injected status ends in BEGIN and is not recorded.
  fake_state->vmap_calls.push_back(call);
  // The address map is accepted only after boot services have exited.
  if (!fake_state->exited) END(EFI_UNSUPPORTED);
  // The current call is already in the list, so a size of 1 means the first. An earlier refused
  // call counts as well and uses up the one chance.
  if (fake_state->vmap_calls.size() > 1) END(EFI_UNSUPPORTED);
  if (desc_size != fake_state->desc_size || desc_version != EFI_MEMORY_DESCRIPTOR_VERSION) END(EFI_INVALID_PARAMETER);
  // The map must be a whole number of descriptors: with a size of 48, 480 bytes pass and 500 leave
  // a remainder of 20.
  if (map_size % desc_size != 0) END(EFI_INVALID_PARAMETER);
  END(EFI_SUCCESS);
}

// Shared body of the refused services; the name passed in is the one that appears in the call log,
// so each stays distinguishable and open to injection.
EfiStatus fw_rt_unsupported(const char* name) {
  BEGIN(name, FAKE_RUNTIME_SERVICE);
  END(EFI_UNSUPPORTED);
}
EfiStatus fw_get_time(EfiTime*, EfiTimeCapabilities*) { return fw_rt_unsupported("GetTime"); }
EfiStatus fw_set_time(EfiTime*) { return fw_rt_unsupported("SetTime"); }
EfiStatus fw_get_wakeup_time(EfiBoolean*, EfiBoolean*, EfiTime*) { return fw_rt_unsupported("GetWakeupTime"); }
EfiStatus fw_set_wakeup_time(EfiBoolean, EfiTime*) { return fw_rt_unsupported("SetWakeupTime"); }
EfiStatus fw_convert_pointer(EfiUintn, void**) { return fw_rt_unsupported("ConvertPointer"); }
EfiStatus fw_get_next_high_mono_count(uint32_t*) { return fw_rt_unsupported("GetNextHighMonotonicCount"); }
// A reset must not return to its caller and has no status to report, so it ends the test process.
void fw_reset_system(uint32_t, EfiStatus, EfiUintn, void*) { abort(); }
EfiStatus fw_update_capsule(EfiCapsuleHeader**, EfiUintn, EfiPhysicalAddress) {
  return fw_rt_unsupported("UpdateCapsule");
}
EfiStatus fw_query_capsule_capabilities(EfiCapsuleHeader**, EfiUintn, uint64_t*, uint32_t*) {
  return fw_rt_unsupported("QueryCapsuleCapabilities");
}
EfiStatus fw_query_variable_info(uint32_t, uint64_t*, uint64_t*, uint64_t*) {
  return fw_rt_unsupported("QueryVariableInfo");
}

}  // namespace

// Writes through s only, and of the header only the signature and the size.
void fake_runtime_services(FakeState* s) {
  s->rs.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  s->rs.Hdr.HeaderSize = sizeof(EfiRuntimeServices);
  s->rs.GetTime = fw_get_time;
  s->rs.SetTime = fw_set_time;
  s->rs.GetWakeupTime = fw_get_wakeup_time;
  s->rs.SetWakeupTime = fw_set_wakeup_time;
  s->rs.SetVirtualAddressMap = fw_set_virtual_address_map;
  s->rs.ConvertPointer = fw_convert_pointer;
  s->rs.GetVariable = fw_get_variable;
  s->rs.GetNextVariableName = fw_get_next_variable_name;
  s->rs.SetVariable = fw_set_variable;
  s->rs.GetNextHighMonotonicCount = fw_get_next_high_mono_count;
  s->rs.ResetSystem = fw_reset_system;
  s->rs.UpdateCapsule = fw_update_capsule;
  s->rs.QueryCapsuleCapabilities = fw_query_capsule_capabilities;
  s->rs.QueryVariableInfo = fw_query_variable_info;
}

// Sets a variable on the test's behalf, without a log entry or an injection. Empty data is stored
// as an empty value and does not delete.
void fake_set_variable(const std::u16string& name, const EfiGuid& vendor, uint32_t attributes,
                       const std::vector<uint8_t>& data) {
  Variable* v = find_variable(name.c_str(), &vendor);
  if (v) {
    v->attributes = attributes;
    v->data = data;
  } else {
    fake_state->variables.push_back({name, vendor, attributes, data});
  }
}

// With a null data pointer this only tells whether the variable exists.
bool fake_get_variable(const std::u16string& name, const EfiGuid& vendor, std::vector<uint8_t>* data) {
  Variable* v = find_variable(name.c_str(), &vendor);
  if (!v) return false;
  if (data) *data = v->data;
  return true;
}
// Refers to the live list, so later calls appear in it too.
const std::vector<FakeVirtualMapCall>& fake_virtual_map_calls() { return fake_state->vmap_calls; }
