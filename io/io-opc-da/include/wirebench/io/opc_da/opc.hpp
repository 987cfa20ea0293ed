#pragma once
// The OPC interface calls of the client: request stubs and reply readers as plain functions,
// so that every layout is checked byte for byte without a server.

#include "wirebench/io/opc_da/dcom.hpp"
#include "wirebench/io/opc_da/oaut.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::opc_da {

namespace opc_ids {
inline constexpr Guid kServerListClass{0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
inline constexpr Guid kIOPCServerList2{0x9DD0B56C, 0xAD9E, 0x43EE, {0x83, 0x05, 0x48, 0x7F, 0x31, 0x88, 0xBF, 0x7A}};
inline constexpr Guid kIOPCServer{0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr Guid kIOPCItemMgt{0x39C13A54, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr Guid kIOPCSyncIO{0x39C13A52, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr Guid kIOPCBrowseServerAddressSpace{0x39C13A4F, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
inline constexpr Guid kIEnumString = dcom_ids::com(0x00000101);
}  // namespace opc_ids

// IOPCServerList2::CLSIDFromProgID (opnum 5).
std::vector<std::uint8_t> clsid_from_progid_stub(const Guid& causality, std::string_view prog_id);
OpcDaResult<Guid> parse_clsid_from_progid_reply(std::span<const std::uint8_t> stub);

// IOPCServer::AddGroup (opnum 3) asking for IOPCItemMgt; the reply gives the group's reference.
std::vector<std::uint8_t> add_group_stub(const Guid& causality, std::uint32_t update_rate_ms, float deadband_pct);
OpcDaResult<ObjRef> parse_add_group_reply(std::span<const std::uint8_t> stub);

struct OpcItemRequest {
    std::string name;     // the variable's name
    std::string item_id;  // trimmed
    std::uint32_t client_handle = 0;
};

struct OpcItemResult {
    std::uint32_t server_handle = 0;
    std::uint16_t canonical_type = 0;
};

struct AddItemsReply {
    std::vector<OpcItemResult> results;
    std::vector<std::uint32_t> errors;
};

// IOPCItemMgt::AddItems (opnum 3). Blobs a server returns anyway are read and dropped, so the
// error array after them is found where it is.
std::vector<std::uint8_t> add_items_stub(const Guid& causality, std::span<const OpcItemRequest> items);
OpcDaResult<AddItemsReply> parse_add_items_reply(std::span<const std::uint8_t> stub);

struct OpcItemState {
    std::uint64_t timestamp = 0;  // FILETIME
    std::uint16_t quality = 0;
    OleVariant value;
};

struct ReadReply {
    std::vector<OpcItemState> values;
    std::vector<std::uint32_t> errors;
};

// IOPCSyncIO::Read (opnum 3) from the cache and Write (opnum 4).
std::vector<std::uint8_t> sync_read_stub(const Guid& causality, std::span<const std::uint32_t> server_handles);
OpcDaResult<ReadReply> parse_sync_read_reply(std::span<const std::uint8_t> stub);
std::vector<std::uint8_t> sync_write_stub(const Guid& causality, std::span<const std::uint32_t> server_handles,
                                          std::span<const OleVariant> values);
// The per-item errors, empty when the server sent none.
OpcDaResult<std::vector<std::uint32_t>> parse_sync_write_reply(std::span<const std::uint8_t> stub);

// IOPCBrowseServerAddressSpace::BrowseOPCItemIDs (opnum 5, flat) and IEnumString::Next (opnum 3).
inline constexpr std::uint32_t kBrowseBatch = 64;
inline constexpr std::size_t kBrowseCap = 100000;
std::vector<std::uint8_t> browse_item_ids_stub(const Guid& causality, std::string_view filter);
OpcDaResult<ObjRef> parse_browse_item_ids_reply(std::span<const std::uint8_t> stub);
std::vector<std::uint8_t> enum_next_stub(const Guid& causality, std::uint32_t count);

struct EnumBatch {
    std::vector<std::string> texts;
    std::uint32_t hresult = 0;
};
OpcDaResult<EnumBatch> parse_enum_next_reply(std::span<const std::uint8_t> stub);

}  // namespace wb::io::opc_da
