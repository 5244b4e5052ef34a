// Fixed-layout records that plug-ins hand to the host. Little-endian, 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"

class CDlgBase;

// Read by the host through the plug-in base's construction; never changed.
struct PluginInfo {
  std::uint32_t size;
  std::uint32_t reserved0;
  const char* shortName;
  std::uint32_t version;  // packed, last part in the lowest byte
  std::uint32_t reserved1;
  const char* description;
  const char* author;
  const char* legalNotice;
  const char* homePage;
  std::uint32_t flags;
  std::uint8_t uniqueId[16];
  std::uint32_t reserved2;
};
static_assert(sizeof(PluginInfo) == 80);
static_assert(offsetof(PluginInfo, size) == 0);
static_assert(offsetof(PluginInfo, reserved0) == 4);
static_assert(offsetof(PluginInfo, shortName) == 8);
static_assert(offsetof(PluginInfo, version) == 16);
static_assert(offsetof(PluginInfo, reserved1) == 20);
static_assert(offsetof(PluginInfo, description) == 24);
static_assert(offsetof(PluginInfo, author) == 32);
static_assert(offsetof(PluginInfo, legalNotice) == 40);
static_assert(offsetof(PluginInfo, homePage) == 48);
static_assert(offsetof(PluginInfo, flags) == 56);
static_assert(offsetof(PluginInfo, uniqueId) == 60);
static_assert(offsetof(PluginInfo, reserved2) == 76);

// Lives only for the one RegisterNetClient call.
struct NetClientRecord {
  const char* name;
  const WideChar* description;
  std::uint32_t flags;
  std::uint32_t reserved;
};
static_assert(sizeof(NetClientRecord) == 24);
static_assert(offsetof(NetClientRecord, name) == 0);
static_assert(offsetof(NetClientRecord, description) == 8);
static_assert(offsetof(NetClientRecord, flags) == 16);
static_assert(offsetof(NetClientRecord, reserved) == 20);

// Passed to OpenConnection; needed only until it returns.
struct ConnectionRequest {
  const char* host;  // UTF-8; a host beginning with '/' names a Unix-domain socket
  std::uint16_t port;
  std::uint16_t reserved0;
  std::uint32_t flags;
  std::uint32_t timeout;  // seconds
  std::uint8_t reserved1[12];
};
static_assert(sizeof(ConnectionRequest) == 32);
static_assert(offsetof(ConnectionRequest, host) == 0);
static_assert(offsetof(ConnectionRequest, port) == 8);
static_assert(offsetof(ConnectionRequest, reserved0) == 10);
static_assert(offsetof(ConnectionRequest, flags) == 12);
static_assert(offsetof(ConnectionRequest, timeout) == 16);
static_assert(offsetof(ConnectionRequest, reserved1) == 20);

// The progress of receiving on one receive buffer; see ReceiveMore.
struct ReceiveState {
  std::int32_t timeout;    // seconds to wait for bytes in each ReceiveMore
  std::int32_t consumed;   // bytes the caller is done with; dropped by the next ReceiveMore
  std::int32_t available;  // bytes held in data
  std::int32_t reserved0;
  const char* data;        // all bytes held, NUL-terminated
  std::uint64_t reserved1;
};
static_assert(sizeof(ReceiveState) == 32);
static_assert(offsetof(ReceiveState, timeout) == 0);
static_assert(offsetof(ReceiveState, consumed) == 4);
static_assert(offsetof(ReceiveState, available) == 8);
static_assert(offsetof(ReceiveState, reserved0) == 12);
static_assert(offsetof(ReceiveState, data) == 16);
static_assert(offsetof(ReceiveState, reserved1) == 24);

// Passed to AddOptionsPage; lives only for that call. The dialog passes to the host.
struct OptionsPage {
  std::uint64_t reserved0;
  const WideChar* title;
  const WideChar* group;
  const WideChar* tab;
  std::uint8_t reserved1[24];
  std::uint32_t flags;
  std::uint32_t reserved2;
  CDlgBase* dialog;
};
static_assert(sizeof(OptionsPage) == 72);
static_assert(offsetof(OptionsPage, reserved0) == 0);
static_assert(offsetof(OptionsPage, title) == 8);
static_assert(offsetof(OptionsPage, group) == 16);
static_assert(offsetof(OptionsPage, tab) == 24);
static_assert(offsetof(OptionsPage, reserved1) == 32);
static_assert(offsetof(OptionsPage, flags) == 56);
static_assert(offsetof(OptionsPage, reserved2) == 60);
static_assert(offsetof(OptionsPage, dialog) == 64);
