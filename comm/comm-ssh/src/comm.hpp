#pragma once
// The running channel of an SSH session as a Comm (see wirebench/comm/ssh.hpp).

#include "link.hpp"

#include "wirebench/core/comm.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace wb::ssh_detail {

class SshComm final : public Comm {
public:
    SshComm(std::string peer, std::shared_ptr<SshLink> link, CommLogPtr log);

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override { return open_->load(); }
    void close() override;

private:
    // Clears the open flag; true when this call cleared it (so each closing note is written once).
    bool clear_open() { return open_->exchange(false); }

    std::string peer_;
    std::shared_ptr<std::atomic<bool>> open_;
    CommLogPtr log_;
    std::shared_ptr<SshLink> link_;  // the session handle with the channel's two halves
};

}  // namespace wb::ssh_detail
