// Source translation over libnftables, tracked flows over libnetfilter_conntrack.
#include "platform/nat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <nftables/libnftables.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace trelvo {
namespace {

struct NftFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};
using NftCtx = std::unique_ptr<nft_ctx, NftFree>;

NftCtx quiet_context() {
  NftCtx ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return ctx;
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  return ctx;
}

// nftables' first error line, without its "Error: " prefix.
std::string first_error(nft_ctx* ctx) {
  std::string_view text = nft_ctx_get_error_buffer(ctx);
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("Error: ")) text.remove_prefix(7);
  return text.empty() ? std::string("nftables refused the command") : std::string(text);
}

Status run(nft_ctx* ctx, const std::string& commands) {
  if (nft_run_cmd_from_buffer(ctx, commands.c_str()) != 0) return fail(first_error(ctx));
  return {};
}

// Adding an empty table first makes the delete succeed when there was none.
std::string replace_commands(const std::string& table, const std::string& device, Ipv4 address, bool owned) {
  return fmt::format(
      "add table ip {0}\n"
      "delete table ip {0}\n"
      "table ip {0} {{\n"
      "{3}"
      "  chain out {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"{1}\" ip saddr != {2} masquerade\n"
      "  }}\n"
      "}}\n",
      table, device, address.text(), owned ? "  flags owner\n" : "");
}

struct NfctClose {
  void operator()(nfct_handle* h) const { nfct_close(h); }
};
using NfctHandle = std::unique_ptr<nfct_handle, NfctClose>;

Ipv4 address_attr(const nf_conntrack* ct, nf_conntrack_attr a) { return Ipv4{ntohl(nfct_get_attr_u32(ct, a))}; }

std::uint16_t port_attr(const nf_conntrack* ct, nf_conntrack_attr a) {
  return nfct_attr_is_set(ct, a) > 0 ? ntohs(nfct_get_attr_u16(ct, a)) : 0;
}

TrackedFlow flow_of(const nf_conntrack* ct) {
  TrackedFlow f;
  f.protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
  f.source = address_attr(ct, ATTR_IPV4_SRC);
  f.destination = address_attr(ct, ATTR_IPV4_DST);
  f.source_port = port_attr(ct, ATTR_PORT_SRC);
  f.destination_port = port_attr(ct, ATTR_PORT_DST);
  f.reply_destination = address_attr(ct, ATTR_REPL_IPV4_DST);
  f.reply_port = port_attr(ct, ATTR_REPL_PORT_DST);
  f.source_translated = (nfct_get_attr_u32(ct, ATTR_STATUS) & IPS_SRC_NAT) != 0;
  return f;
}

struct Dump {
  const std::function<bool(const TrackedFlow&)>* keep = nullptr;
  std::vector<TrackedFlow> flows;
  std::vector<nf_conntrack*> kept;  // taken from the library, destroyed by the caller
};

int on_entry(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
  auto& d = *static_cast<Dump*>(data);
  if (nfct_get_attr_u8(ct, ATTR_L3PROTO) != AF_INET) return NFCT_CB_CONTINUE;
  TrackedFlow f = flow_of(ct);
  if (d.keep && (*d.keep)(f)) {
    d.kept.push_back(ct);
    return NFCT_CB_STOLEN;
  }
  if (!d.keep) d.flows.push_back(f);
  return NFCT_CB_CONTINUE;
}

Result<NfctHandle> open_conntrack() {
  NfctHandle h(nfct_open(CONNTRACK, 0));
  if (!h) return fail(sys_error_text("opening the connection tracking", errno), errno);
  return h;
}

Status dump(Dump& d) {
  auto h = open_conntrack();
  if (!h) return fail(h.error());
  nfct_callback_register(h->get(), NFCT_T_ALL, on_entry, &d);
  std::uint32_t family = AF_INET;
  if (nfct_query(h->get(), NFCT_Q_DUMP, &family) < 0)
    return fail(sys_error_text("listing the tracked flows", errno), errno);
  return {};
}

}  // namespace

Result<SourceNat> SourceNat::install(const std::string& table, const std::string& device, Ipv4 address) {
  NftCtx ctx = quiet_context();
  if (!ctx) return fail("nftables could not be started");
  // A kernel without table owners gets a table the route journal alone answers for.
  Status made = run(ctx.get(), replace_commands(table, device, address, true));
  if (!made && made.error().message.find("Operation not supported") != std::string::npos)
    made = run(ctx.get(), replace_commands(table, device, address, false));
  if (!made) return fail(made.error());
  SourceNat nat;
  nat.ctx_ = ctx.release();
  nat.table_ = table;
  return nat;
}

SourceNat::SourceNat(SourceNat&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), table_(std::move(o.table_)) {}

SourceNat& SourceNat::operator=(SourceNat&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::exchange(o.ctx_, nullptr);
    table_ = std::move(o.table_);
  }
  return *this;
}

SourceNat::~SourceNat() { reset(); }

void SourceNat::reset() {
  if (!ctx_) return;
  (void)run(ctx_, fmt::format("delete table ip {}\n", table_));
  nft_ctx_free(std::exchange(ctx_, nullptr));
}

Status remove_nat_table(const std::string& table) {
  NftCtx ctx = quiet_context();
  if (!ctx) return fail("nftables could not be started");
  return run(ctx.get(), fmt::format("add table ip {0}\ndelete table ip {0}\n", table));
}

bool nat_table_exists(const std::string& table) {
  NftCtx ctx = quiet_context();
  return ctx && run(ctx.get(), fmt::format("list table ip {}\n", table)).ok();
}

Result<std::vector<TrackedFlow>> tracked_flows() {
  Dump d;
  TRELVO_TRY(dump(d));
  return std::move(d.flows);
}

Result<std::size_t> forget_tracked_flows(const std::function<bool(const TrackedFlow&)>& which) {
  Dump d;
  d.keep = &which;
  const Status listed = dump(d);
  std::size_t deleted = 0;
  int error = 0;
  auto h = open_conntrack();
  for (nf_conntrack* ct : d.kept) {
    if (h && (nfct_query(h->get(), NFCT_Q_DESTROY, ct) == 0 || errno == ENOENT)) ++deleted;
    else if (h) error = errno;
    nfct_destroy(ct);
  }
  if (!listed) return fail(listed.error());
  if (!h) return fail(h.error());
  if (error) return fail(sys_error_text("deleting a tracked flow", error), error);
  return deleted;
}

}  // namespace trelvo
