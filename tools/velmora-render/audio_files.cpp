/*
 * Reads mono or stereo audio, picks a matching output format, and lets an output take its final
 * name only after a successful commit. OutputFile hands the descriptor of its PendingFile to
 * libsndfile and does its own rounding for integer PCM. On commit it closes the encoder, rewrites
 * the fields that depend on the clock, then has the PendingFile rename the result; writeWholeFile
 * uses the same temporary file for plain bytes. When an exception comes before the rename, the
 * destructors remove the temporary file and an existing destination stays as it was.
 */
#include "audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "failure.h"

namespace render {

InputFile::InputFile(const std::string& path) : path_(path) {
    std::error_code error;
    // A directory gets its own message before libsndfile is asked. With an error_code the test
    // gives false for a missing path instead of throwing, so that path goes on to sf_open and
    // fails with its text.
    if (std::filesystem::is_directory(path, error)) throw Failure("cannot read " + path + ": it is a directory");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (!file_) throw Failure("cannot read " + path + ": " + sf_strerror(nullptr));
    if (info_.channels < 1 || info_.channels > 2) {
        const int channels = info_.channels;
        sf_close(file_);
        file_ = nullptr;
        throw Failure(path + " has " + std::to_string(channels) +
                      " channels; velmora-render takes mono or stereo files only");
    }
    if (info_.samplerate < 1) throw Failure(path + " gives no usable sample rate");
}

InputFile::~InputFile() {
    if (file_) sf_close(file_);
}

int64_t InputFile::read(float* interleaved, int64_t frames) {
    const sf_count_t got = sf_readf_float(file_, interleaved, frames);
    // A short count means either the end of the file or an error, and sf_error tells the two
    // apart.
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR)
        throw Failure("error while reading " + path_ + ": " + sf_strerror(file_));
    return got;
}

int outputFormatFor(int inputFormat, int channels, int sampleRate) {
    const int container = inputFormat & SF_FORMAT_TYPEMASK;
    const int inputSubtype = inputFormat & SF_FORMAT_SUBMASK;
    const int endian = inputFormat & SF_FORMAT_ENDMASK;
    switch (inputSubtype) {
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
            return inputFormat;  // a lossy codec stays what it was
        default:
            break;
    }
    SF_INFO probe{};
    probe.channels = channels;
    probe.samplerate = sampleRate;
    // The first sample format that sf_format_check accepts wins. A 16-bit WAV becomes 32-bit
    // float; FLAC takes neither float nor 32-bit PCM, so it becomes 24-bit. Each is asked for with
    // the input's byte order first, then without it, for containers that refuse that flag.
    for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_32, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}) {
        probe.format = container | subtype | endian;
        if (sf_format_check(&probe)) return probe.format;
        probe.format = container | subtype;
        if (sf_format_check(&probe)) return probe.format;
    }
    // None of the four fits the container, so the input's own format is kept; OutputFile still
    // checks whether it can be written.
    return inputFormat;
}

std::string describeFormat(int format) {
    SF_FORMAT_INFO major{};
    // The query looks up one code at a time, so container and sample format are masked out and
    // asked for separately. No open file is needed, hence the null handle. A sample format without
    // a name is left out of the text.
    major.format = format & SF_FORMAT_TYPEMASK;
    std::string text = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name
                           ? major.name
                           : "unknown container";
    SF_FORMAT_INFO sub{};
    sub.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name) text += std::string(", ") + sub.name;
    return text;
}

std::string otherContainerByExtension(const std::string& path, int format) {
    std::string extension = std::filesystem::path(path).extension().string();
    if (extension.size() < 2) return {};
    extension.erase(0, 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "aif" || extension == "aifc") extension = "aiff";
    if (extension == "wave") extension = "wav";
    if (extension == "oga" || extension == "opus") extension = "ogg";
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::string ours, other;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // An index on the way in; the call replaces it with the format code, which is why the
        // comparison below must come after it.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || !info.extension) continue;
        if (info.extension != extension) continue;
        if ((info.format & SF_FORMAT_TYPEMASK) == (format & SF_FORMAT_TYPEMASK)) return {};
        // Containers can share an extension, so another one is only remembered here. The loop must
        // go on, because a later entry may be the format's own and then the answer is empty. An
        // extension that is not listed gives empty too.
        if (other.empty() && info.name) other = info.name;
    }
    return other;
}

PendingFile::PendingFile(const std::string& destination) : destination_(destination) {
    namespace fs = std::filesystem;
    const fs::path target(destination);
    std::error_code error;
    if (fs::is_directory(target, error)) throw Failure("cannot write " + destination + ": it is a directory");
    // The temporary file sits beside the destination because rename() works only within one file
    // system. "out/song.wav" gives "out/.song.wav.partial-XXXXXX", and mkstemp replaces the six
    // X's in place. A bare file name gets "." as its folder.
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string name = target.filename().string();
    name.insert(0, 1, '.');
    name.append(".partial-XXXXXX");
    temporary_ = (dir / name).string();
    fd_ = mkstemp(temporary_.data());
    if (fd_ < 0) {
        const std::string why = std::strerror(errno);
        temporary_.clear();
        throw Failure("cannot write " + destination + ": " + why);
    }
    // mkstemp makes the file private; give it the permissions a new file gets.
    const mode_t mask = umask(0);
    // umask() tells the old mask only by setting a new one, so the old one goes back at once. A
    // mask of 022 gives the file mode 0644.
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) close(fd_);
    // This also covers a failed commit, since committed_ turns true only after the rename.
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
}

int PendingFile::releaseDescriptor() {
    const int fd = fd_;
    // From here on commit() only renames and the destructor closes nothing; writeAll() has no
    // descriptor left to use.
    fd_ = -1;
    return fd;
}

void PendingFile::commit() {
    if (fd_ >= 0) {
        // The data goes to disk before the rename, so that after a crash the destination's name
        // does not stand for contents that were never stored. close() runs even if fsync() failed,
        // and fd_ is reset before the throw so that the destructor does not close the same number
        // again.
        const bool synced = fsync(fd_) == 0;
        const bool closed = close(fd_) == 0;
        fd_ = -1;
        if (!synced || !closed) throw Failure("cannot write " + destination_ + ": " + std::strerror(errno));
    }
    if (std::rename(temporary_.c_str(), destination_.c_str()) != 0)
        throw Failure("cannot write " + destination_ + ": " + std::strerror(errno));
    committed_ = true;
}

OutputFile::OutputFile(const std::string& path, int format, int channels, int sampleRate)
    : path_(path), pending_(path), format_(format), channels_(channels) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    // pending_ has made the temporary file by now. A throw from this body destroys that member,
    // which removes the file.
    if (!sf_format_check(&info))
        throw Failure("cannot write " + path + ": libsndfile cannot write " + describeFormat(format));
    // SF_TRUE below makes sf_close close the descriptor, so pending_ must give it up first or both
    // would close it.
    const int fd = pending_.releaseDescriptor();
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file_) {
        close(fd);
        throw Failure("cannot write " + path + ": " + sf_strerror(nullptr));
    }
    const int subtype = format & SF_FORMAT_SUBMASK;
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            pcmBits_ = 8;
            break;
        case SF_FORMAT_PCM_16:
            pcmBits_ = 16;
            break;
        case SF_FORMAT_PCM_24:
            pcmBits_ = 24;
            break;
        case SF_FORMAT_PCM_32:
            pcmBits_ = 32;
            break;
        default:
            // pcmBits_ stays 0 here, which tells write() to pass the floats on. Clipping makes
            // libsndfile limit values beyond full scale where it converts to integers, instead of
            // letting them wrap.
            sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
            break;
    }
    if (subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS || subtype == SF_FORMAT_MPEG_LAYER_III) {
        double quality = 1.0;  // the codec's best
        // libsndfile takes this setting only before the first samples are written.
        sf_command(file_, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
}

OutputFile::~OutputFile() {
    if (file_) sf_close(file_);
}

void OutputFile::write(const float* interleaved, int64_t frames) {
    if (frames <= 0) return;
    if (pcmBits_ == 0) {
        if (sf_writef_float(file_, interleaved, frames) != frames)
            throw Failure("cannot write " + path_ + ": " + sf_strerror(file_));
        return;
    }
    // Integer containers: round to the container's step with full scale at 2^(bits-1),
    // the scale libsndfile reads with, and clip; libsndfile's own float conversion
    // writes with a scale one step smaller, which would not give back an integer input.
    const size_t count = size_t(frames) * size_t(channels_);
    scratch_.resize(count);
    const double scale = std::ldexp(1.0, pcmBits_ - 1);
    const double top = scale - 1.0;
    // sf_writef_int expects samples spread over all 32 bits, so the rounded value moves to the top
    // bits. With 16 bits the scale is 32768 and the shift 16: 0.5 becomes 16384, then 1073741824;
    // 1.0 becomes 32768, is clipped to 32767 and gives 2147418112. The arithmetic is in double
    // because a float cannot hold 2147483647, the top value for 32 bits.
    const int shift = 32 - pcmBits_;
    for (size_t i = 0; i < count; ++i) {
        const double v = std::clamp(std::nearbyint(double(interleaved[i]) * scale), -scale, top);
        scratch_[i] = int(static_cast<int64_t>(v) * (int64_t(1) << shift));
    }
    if (sf_writef_int(file_, scratch_.data(), frames) != frames)
        throw Failure("cannot write " + path_ + ": " + sf_strerror(file_));
}

void OutputFile::commit() {
    // The order matters: closing completes the header and the last pages, settleClockFields needs
    // that finished file, and the rename comes last so that the destination receives the settled
    // bytes.
    sf_write_sync(file_);
    const int status = sf_close(file_);
    file_ = nullptr;
    // The handle is gone after sf_close, so the message comes from the code it returned.
    if (status != 0) throw Failure("cannot write " + path_ + ": " + sf_error_number(status));
    settleClockFields(pending_.temporaryPath(), format_);
    pending_.commit();
}

void PendingFile::writeAll(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        // write() may take only part of the data, so the loop goes on from what was done. A
        // signal's interruption is retried; a size of 0 writes nothing and leaves an empty file.
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure("cannot write " + destination_ + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

void writeWholeFile(const std::string& path, const void* data, size_t size) {
    PendingFile pending(path);
    pending.writeAll(data, size);
    pending.commit();
}

namespace {

// A descriptor that closes itself.
struct OpenFile {
    int fd;
    explicit OpenFile(const std::string& path) : fd(open(path.c_str(), O_RDWR)) {}
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
    // Both calls use absolute offsets and count a short transfer as failure, so callers never work
    // on a partly filled buffer.
    bool read(void* data, size_t size, off_t at) const { return pread(fd, data, size, at) == ssize_t(size); }
    bool write(const void* data, size_t size, off_t at) const { return pwrite(fd, data, size, at) == ssize_t(size); }
};

uint32_t load32(const uint8_t* p, bool bigEndian) {
    // The bytes 00 00 00 10 (hex) are 16 in big-endian order and 268435456 in little-endian order.
    return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                     : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// RIFF (little-endian), RIFX and AIFF (big-endian): chunks of a four-letter id and a
// 32-bit size, padded to even lengths. The PEAK chunk holds a version, the time in
// seconds since 1970, then a value and a position per channel.
void clearPeakTime(const OpenFile& file, off_t fileSize) {
    uint8_t head[12];
    if (!file.read(head, sizeof head, 0)) return;
    bool bigEndian;
    if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        bigEndian = false;
    else if (std::memcmp(head, "RIFX", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0)
        bigEndian = true;
    else if (std::memcmp(head, "FORM", 4) == 0 && (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0))
        bigEndian = true;
    else
        return;
    // The first chunk follows the 4-byte id, the 4-byte size and the 4-byte form type.
    off_t at = 12;
    uint8_t chunk[8];
    while (at + 8 <= fileSize && file.read(chunk, sizeof chunk, at)) {
        const uint32_t size = load32(chunk + 4, bigEndian);
        if (std::memcmp(chunk, "PEAK", 4) == 0) {
            // The time is the second 32-bit field, after the 8-byte chunk header and the 4-byte
            // version, hence at + 12. A size of at least 8 makes sure that it lies inside the
            // chunk. Four zero bytes read the same in either byte order.
            if (size >= 8) {
                const uint8_t zero[4] = {0, 0, 0, 0};
                if (!file.write(zero, sizeof zero, at + 12)) throw Failure(std::string("cannot rewrite the PEAK chunk: ") + std::strerror(errno));
            }
            return;
        }
        // The stored size leaves out the header and the padding: a chunk of size 5 takes 8 + 5 + 1
        // = 14 bytes.
        at += 8 + off_t(size) + off_t(size & 1);
    }
}

// The CRC of Ogg pages: polynomial 0x04C11DB7, not reflected, starting from 0.
uint32_t oggCrc(uint32_t crc, const uint8_t* data, size_t size) {
    // Holds the effect of eight bit steps for each possible top byte, built once on the first
    // call. The crc argument lets a caller carry a checksum on across several blocks.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

// An Ogg page: a 27-byte header (serial number at 14, CRC at 22, segment count at 26),
// the segment table, then the body whose length the table's entries add up to.
void settleOggSerial(const OpenFile& file, off_t fileSize) {
    std::vector<uint8_t> bytes(static_cast<size_t>(fileSize));
    if (fileSize < 27 || !file.read(bytes.data(), bytes.size(), 0)) return;
    std::vector<std::pair<size_t, size_t>> pages;  // start and length
    uint32_t serial = 0, packets = 0;
    // This pass only reads. Any page that does not parse ends the function before a byte is
    // changed, so a file is rewritten as a whole or left alone.
    for (size_t at = 0; at < bytes.size();) {
        const uint8_t* page = bytes.data() + at;
        if (bytes.size() - at < 27 || std::memcmp(page, "OggS", 4) != 0) return;
        const size_t segments = page[26];
        if (bytes.size() - at < 27 + segments) return;
        size_t body = 0;
        // Table entries of 255 and 10 give a body of 265 bytes and a page of 27 + 2 + 265 = 294.
        for (size_t k = 0; k < segments; ++k) body += page[27 + k];
        const size_t length = 27 + segments + body;
        if (bytes.size() - at < length) return;
        const uint32_t pageSerial = load32(page + 14, false);
        if (pages.empty()) serial = pageSerial;
        if (pageSerial != serial) return;  // more than one logical stream: left alone
        // Only page bodies go in. The headers hold the old serial number and the CRC derived from
        // it, which would bring the clock back into the result.
        packets = oggCrc(packets, page + 27 + segments, body);
        pages.emplace_back(at, length);
        at += length;
    }
    for (const auto& [start, length] : pages) {
        uint8_t* page = bytes.data() + start;
        for (int k = 0; k < 4; ++k) page[14 + k] = uint8_t(packets >> (8 * k));
        // A page's CRC is defined with its own field as zero, and it covers the serial number, so
        // the new serial must be in place first.
        std::memset(page + 22, 0, 4);
        const uint32_t crc = oggCrc(0, page, length);
        for (int k = 0; k < 4; ++k) page[22 + k] = uint8_t(crc >> (8 * k));
    }
    if (!file.write(bytes.data(), bytes.size(), 0)) throw Failure(std::string("cannot rewrite the Ogg pages: ") + std::strerror(errno));
}

}  // namespace

void settleClockFields(const std::string& path, int format) {
    const int container = format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_AIFF && container != SF_FORMAT_OGG) return;
    const OpenFile file(path);
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0) throw Failure("cannot open " + path + " again: " + std::strerror(errno));
    if (container == SF_FORMAT_OGG)
        settleOggSerial(file, st.st_size);
    else
        clearPeakTime(file, st.st_size);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // stat() follows links, and device and inode together identify a file. A path that does not
    // exist yet gives false.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace render
