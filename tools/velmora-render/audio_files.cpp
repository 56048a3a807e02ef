#include "audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_32, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16}) {
        probe.format = container | subtype | endian;
        if (sf_format_check(&probe)) return probe.format;
        probe.format = container | subtype;
        if (sf_format_check(&probe)) return probe.format;
    }
    return inputFormat;
}

std::string describeFormat(int format) {
    SF_FORMAT_INFO major{};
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
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || !info.extension) continue;
        if (info.extension != extension) continue;
        if ((info.format & SF_FORMAT_TYPEMASK) == (format & SF_FORMAT_TYPEMASK)) return {};
        if (other.empty() && info.name) other = info.name;
    }
    return other;
}

PendingFile::PendingFile(const std::string& destination) : destination_(destination) {
    namespace fs = std::filesystem;
    const fs::path target(destination);
    std::error_code error;
    if (fs::is_directory(target, error)) throw Failure("cannot write " + destination + ": it is a directory");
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
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
}

int PendingFile::releaseDescriptor() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void PendingFile::commit() {
    if (fd_ >= 0) {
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
    : path_(path), pending_(path), channels_(channels) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = sampleRate;
    info.format = format;
    if (!sf_format_check(&info))
        throw Failure("cannot write " + path + ": libsndfile cannot write " + describeFormat(format));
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
            sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
            break;
    }
    if (subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS || subtype == SF_FORMAT_MPEG_LAYER_III) {
        double quality = 1.0;  // the codec's best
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
    const int shift = 32 - pcmBits_;
    for (size_t i = 0; i < count; ++i) {
        const double v = std::clamp(std::nearbyint(double(interleaved[i]) * scale), -scale, top);
        scratch_[i] = int(static_cast<int64_t>(v) * (int64_t(1) << shift));
    }
    if (sf_writef_int(file_, scratch_.data(), frames) != frames)
        throw Failure("cannot write " + path_ + ": " + sf_strerror(file_));
}

void OutputFile::commit() {
    sf_write_sync(file_);
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0) throw Failure("cannot write " + path_ + ": " + sf_error_number(status));
    pending_.commit();
}

void PendingFile::writeAll(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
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

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace render
