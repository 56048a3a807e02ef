// Audio files through libsndfile, and files that appear whole or not at all: every
// output is written to a temporary file beside its destination and renamed over it
// at the end.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace render {

class InputFile {
public:
    explicit InputFile(const std::string& path);  // throws Failure
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const SF_INFO& info() const { return info_; }
    int channels() const { return info_.channels; }
    int sampleRate() const { return info_.samplerate; }
    int64_t frames() const { return info_.frames; }
    // Interleaved frames; returns how many were read (0 at the end). Throws on errors.
    int64_t read(float* interleaved, int64_t frames);

private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
};

// The output format: the input's container with a sample format that keeps the
// plug-in's 32-bit floats (float where the container has it, else its widest PCM;
// lossy codecs stay what they were).
int outputFormatFor(int inputFormat, int channels, int sampleRate);
std::string describeFormat(int format);  // "WAV, 32-bit float"
// When the path's extension names another container than the format's, the name of
// that container; else empty.
std::string otherContainerByExtension(const std::string& path, int format);

// A destination written through a temporary file in the same folder.
class PendingFile {
public:
    explicit PendingFile(const std::string& destination);  // creates the temporary file
    ~PendingFile();  // removes the temporary file unless committed
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& temporaryPath() const { return temporary_; }
    int releaseDescriptor();  // hand the open descriptor to a writer that closes it
    void writeAll(const void* data, size_t size);  // through the open descriptor
    void commit();            // renames the finished file over the destination

private:
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

class OutputFile {
public:
    OutputFile(const std::string& path, int format, int channels, int sampleRate);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const float* interleaved, int64_t frames);
    void commit();  // closes and renames; throws on failure

private:
    std::string path_;
    PendingFile pending_;
    SNDFILE* file_ = nullptr;
    int format_;
    int channels_;
    int pcmBits_ = 0;  // integer containers: samples rounded to this many bits
    std::vector<int> scratch_;
};

// libsndfile stamps the PEAK chunk of WAV and AIFF files with the wall-clock time and
// numbers each Ogg stream from the clock. This rewrites both in a finished file: the
// PEAK time becomes 0 and the Ogg serial number a checksum of the stream's packets, so
// that the same render gives the same bytes. Other files are left as they are.
void settleClockFields(const std::string& path, int format);

// Writes text or bytes as a whole file (through PendingFile).
void writeWholeFile(const std::string& path, const void* data, size_t size);

// True when both paths name the same existing file (also through links).
bool sameFile(const std::string& a, const std::string& b);

}  // namespace render
