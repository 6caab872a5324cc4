#pragma once
// Devices held for sole use: serial lines and video nodes are taken with the
// same exclusive advisory lock, so that a second holder in any process (a
// second kxHub) is refused at once rather than sharing the device.
namespace platform {

// Locks an open device file without waiting; while another open of it holds
// the lock this fails with errno EBUSY. The lock ends with the descriptor.
bool takeForSoleUse(int fd);

} // namespace platform
