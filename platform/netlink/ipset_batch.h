#pragma once

// Many element adds per send, every one acknowledged: for filling sets with
// thousands of entries at once (moatlinectl sync).
//
// Each add is the blocker's add request (ipset_request.h) with two changes:
// NLM_F_ACK, so the kernel answers each one, and, in a set with time-outs, a
// TIMEOUT attribute (u32 seconds, network order) after LINENO in DATA. No
// NLM_F_EXCL: adding a present entry succeeds and sets its time-out anew.
// The messages go to the kernel in one sendmsg; the kernel handles them in
// order and answers each.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/netaddr/netaddr.h"

namespace moatline::netlink {

// Appends the acknowledged add of `entry` to `setName` (with `timeout`
// seconds when given) to `out`. REQUIRES: ValidSetName(setName); entry.addr
// IPv4 or IPv6.
void AppendAckedAdd(std::vector<uint8_t>& out, uint32_t seq, std::string_view setName,
                    const netaddr::AddrOrPrefix& entry, std::optional<uint32_t> timeout);

// The adds of one send, numbered from a first sequence number.
class AddBatch {
 public:
  void Add(std::string_view setName, const netaddr::AddrOrPrefix& entry,
           std::optional<uint32_t> timeout) {
    AppendAckedAdd(bytes_, firstSeq_ + count_, setName, entry, timeout);
    ++count_;
  }
  std::span<const uint8_t> Bytes() const { return bytes_; }
  size_t Count() const { return count_; }
  uint32_t FirstSeq() const { return firstSeq_; }
  // Empties the batch; the next adds are numbered from `firstSeq`.
  void Reset(uint32_t firstSeq) {
    bytes_.clear();
    count_ = 0;
    firstSeq_ = firstSeq;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
  uint32_t firstSeq_ = 1;
};

// A NETLINK_NETFILTER socket of the calling thread's network namespace for
// batches: acknowledgements without the request echoed (NETLINK_CAP_ACK)
// and a receive buffer that holds a batch's answers. Move-only; not
// thread-safe.
class IpSetBatchSocket {
 public:
  // Adds per batch that the receive buffer is sized for.
  static constexpr size_t kBatchSize = 512;

  IpSetBatchSocket(IpSetBatchSocket&& other) noexcept;
  IpSetBatchSocket& operator=(IpSetBatchSocket&&) = delete;
  ~IpSetBatchSocket();

  static Result<IpSetBatchSocket> Open();

  // A batch numbered for this socket.
  void Reset(AddBatch& batch) { batch.Reset(nextSeq_); }

  // Sends the batch and reads the kernel's answer to every add in it;
  // `onRefused(index, error)` for each add the kernel refused. Fails when
  // sending or reading fails or answers go missing.
  Status Send(const AddBatch& batch, const std::function<void(size_t, const Error&)>& onRefused);

 private:
  explicit IpSetBatchSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint32_t nextSeq_ = 1;
};

}  // namespace moatline::netlink
