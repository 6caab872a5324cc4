#pragma once
// A client of the TCP command protocol, written from its request, reply and
// chunk tables (not from the server): builds framed requests and chunks,
// walks get-file and put-file transfers, and reads with generous bounds.
// Plain POSIX sockets on 127.0.0.1; one client per object.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

using Bytes = std::vector<std::uint8_t>;

class TcpCommandClient {
public:
    static constexpr std::uint8_t start = 0xAB;
    static constexpr std::uint8_t ack = 0xC7;
    static constexpr std::uint8_t nack = 0xC8;
    static constexpr std::size_t chunkBytes = 518;
    static constexpr std::size_t chunkData = 512;

    explicit TcpCommandClient(std::uint16_t port)
    {
        handle = ::socket(AF_INET, SOCK_STREAM, 0);
        if (handle < 0)
            throw std::runtime_error("TcpCommandClient: socket");
        // Each send leaves as its own segment, so split requests really arrive split.
        int one = 1;
        ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(handle, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            ::close(handle);
            throw std::runtime_error("TcpCommandClient: connect");
        }
    }
    ~TcpCommandClient() { close(); }
    TcpCommandClient(const TcpCommandClient&) = delete;
    TcpCommandClient& operator=(const TcpCommandClient&) = delete;

    void close()
    {
        if (handle >= 0)
            ::close(handle);
        handle = -1;
    }
    // Half-close: the server sees the end of the stream after what was sent.
    void finishSending() { ::shutdown(handle, SHUT_WR); }
    // Aborts the connection: the server's next receive fails with a reset.
    void reset()
    {
        const linger hard{1, 0};
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
    // Leaves as a client whose host went away: closed in repair mode, the
    // socket sends neither FIN nor RST. Repair mode needs CAP_NET_ADMIN; when
    // it is refused the connection stays open and false returns, errno set.
    bool vanish()
    {
        int one = 1;
        if (::setsockopt(handle, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one) != 0)
            return false;
        close();
        return true;
    }

    bool send(const Bytes& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t k = ::send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            sent += static_cast<std::size_t>(k);
        }
        return true;
    }

    // Up to n bytes; fewer when the server closes or stays silent for the bound.
    Bytes read(std::size_t n, std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
    {
        Bytes got;
        std::array<std::uint8_t, 4096> buffer;
        while (got.size() < n) {
            pollfd p{handle, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(bound.count())) != 1)
                break;
            const ssize_t k = ::recv(handle, buffer.data(), std::min(buffer.size(), n - got.size()), 0);
            if (k <= 0)
                break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + k);
        }
        return got;
    }
    // Everything until the server closes the connection.
    Bytes readToEnd() { return read(SIZE_MAX); }
    // Whether anything is waiting right now.
    bool hasPending()
    {
        pollfd p{handle, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    static std::uint8_t checksum(const Bytes& bytes)
    {
        unsigned sum = 0;
        for (std::uint8_t b : bytes)
            sum += b;
        return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    }
    static unsigned sum8(const Bytes& bytes)
    {
        unsigned sum = 0;
        for (std::uint8_t b : bytes)
            sum += b;
        return sum & 0xFF;
    }
    static void append24(Bytes& bytes, std::uint32_t value)
    {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes.push_back(static_cast<std::uint8_t>(value >> 16));
    }
    static std::uint32_t read24(const Bytes& bytes, std::size_t at)
    {
        return bytes[at] | (std::uint32_t(bytes[at + 1]) << 8) | (std::uint32_t(bytes[at + 2]) << 16);
    }

    // AB, command, body, checksum.
    static Bytes request(std::uint8_t command, const Bytes& body)
    {
        Bytes frame{start, command};
        frame.insert(frame.end(), body.begin(), body.end());
        frame.push_back(checksum(frame));
        return frame;
    }
    static Bytes readConfigRequest(std::uint32_t address)
    {
        Bytes body;
        append24(body, address);
        return request(0xC3, body);
    }
    static Bytes getFileRequest(std::uint8_t source, const std::string& name)
    {
        Bytes body{source};
        body.insert(body.end(), name.begin(), name.end());
        body.push_back(0);
        return request(0xC5, body);
    }
    static Bytes putFileRequest(std::uint8_t destination, const std::string& name, std::uint32_t size)
    {
        Bytes body{destination};
        body.insert(body.end(), name.begin(), name.end());
        body.push_back(0);
        append24(body, size);
        return request(0xC6, body);
    }
    // AB C7, 24-bit offset, 512 data bytes (zero-filled), checksum.
    static Bytes chunk(std::uint32_t offset, const std::uint8_t* data, std::size_t count)
    {
        Bytes c{start, 0xC7};
        append24(c, offset);
        c.insert(c.end(), data, data + count);
        c.resize(chunkBytes - 1, 0);
        c.push_back(checksum(c));
        return c;
    }

    // A reply of n bytes. No reply starts with AB: a chunk found instead is a
    // copy of a file's last chunk that the server sent again while our
    // acknowledgement was on its way, and is skipped.
    Bytes readReply(std::size_t n)
    {
        Bytes first = read(1);
        while (first == Bytes{start}) {
            if (read(chunkBytes - 1).size() != chunkBytes - 1)
                return {};
            first = read(1);
        }
        if (first.empty() || n <= 1)
            return first;
        Bytes rest = read(n - 1);
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    }

    // C3 round trip; also a marker that everything sent before was handled.
    Bytes readConfig(std::uint32_t address)
    {
        send(readConfigRequest(address));
        return readReply(3);
    }

    struct GetResult {
        Bytes head;                 // C5, size, checksum (5 bytes when complete)
        std::vector<Bytes> chunks;  // as received
        Bytes data;                 // the file: chunk data up to the size
        bool complete = false;      // every chunk arrived whole
    };
    // Requests the file and acknowledges every chunk.
    GetResult getFile(std::uint8_t source, const std::string& name)
    {
        GetResult result;
        send(getFileRequest(source, name));
        result.head = readReply(5);
        if (result.head.size() != 5)
            return result;
        const std::uint32_t size = read24(result.head, 1);
        for (std::uint32_t offset = 0; offset < size; offset += chunkData) {
            Bytes c = read(chunkBytes);
            // A copy sent again because our acknowledgement came late is
            // skipped without a second acknowledgement.
            while (c.size() == chunkBytes && offset > 0 && read24(c, 2) == offset - chunkData)
                c = read(chunkBytes);
            if (c.size() != chunkBytes)
                return result;
            const std::size_t n = std::min<std::size_t>(chunkData, size - offset);
            result.data.insert(result.data.end(), c.begin() + 5, c.begin() + 5 + static_cast<long>(n));
            result.chunks.push_back(std::move(c));
            send(Bytes{ack});
        }
        result.complete = true;
        return result;
    }

    // Sends the request and every chunk, reading the ready byte and one
    // answer per chunk; returns the server's bytes in order.
    Bytes putFile(std::uint8_t destination, const std::string& name, const Bytes& data)
    {
        send(putFileRequest(destination, name, static_cast<std::uint32_t>(data.size())));
        Bytes answers = readReply(1);
        if (answers != Bytes{0xC6})
            return answers;
        for (std::size_t offset = 0; offset < data.size(); offset += chunkData) {
            send(chunk(static_cast<std::uint32_t>(offset), data.data() + offset,
                       std::min(chunkData, data.size() - offset)));
            const Bytes answer = read(1);
            answers.insert(answers.end(), answer.begin(), answer.end());
            if (answer != Bytes{ack})
                break;
        }
        return answers;
    }

    // putFile, and what the server said once it was done with the file: its
    // answers end with C8 when the file was refused or could not be stored,
    // and with the last chunk's C7 when it was. A read request after the
    // chunks marks the end (the server answers requests in order); its
    // reply is consumed.
    Bytes putFileAndOutcome(std::uint8_t destination, const std::string& name, const Bytes& data,
                            std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
    {
        Bytes answers = putFile(destination, name, data);
        send(readConfigRequest(13));  // the version: answered without asking the device
        Bytes next = read(1, bound);
        if (next == Bytes{0xC8}) {
            answers.push_back(0xC8);
            next = read(1, bound);
        }
        if (next != Bytes{0xC3} || read(2, bound).size() != 2)
            answers.push_back(0x00);  // no proper end: never a valid outcome
        return answers;
    }

private:
    int handle = -1;
};

} // namespace kxtest
