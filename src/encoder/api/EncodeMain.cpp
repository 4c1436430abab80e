// kestrom-encode: runs the station's audio encoder over a 16-bit PCM WAV file.
#include "EncoderTop.h"
#include "WavReader.h"
#include "encoder/core/CoreCoder.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char* const kUsage =
    "usage: kestrom-encode [--transport adts|loas|latm|adif|raw] [--layout standard|compact]\n"
    "                      [--bitrate BITS_PER_SECOND] [--mode MODE] [--rate HZ] [--no-sbr] IN.wav OUT\n"
    "IN.wav: 16-bit PCM at 44100 Hz, mono or stereo\n"
    "OUT: a file (replaced only once the encoding finished), a device or pipe (written directly), or -\n"
    "     for standard output\n"
    "MODE: mono, stereo, stereo-mono-sbr, panning, dual-mono (or 1 to 5)\n"
    "      stereo-mono-sbr: stereo whose SBR is tuned as mono at half the bit rate; without SBR a pair\n"
    "      whose channels choose their windows on their own, without mid/side (in the compact layout,\n"
    "      which gives a pair one window choice, the same as stereo)\n"
    "      panning: a mono core with SBR's stereo panning data (needs SBR)\n"
    "--rate: the coding rate, at most the input's (resampled below it): 44100, 32000, 24000 or 22050\n"
    "        with SBR; also 16000, 12000, 11025 or 8000 without; decoders play this rate\n"
    "--no-sbr: code the whole band in the core, without spectral band replication\n"
    "Exit status: 0 encoded; 1 refused or failed (the input cannot be read or is not such a file, the\n"
    "             settings do not fit it, OUT cannot be written: the message names which); 2 usage\n"
    "             error (the command line)\n";

struct Names
{
    const char* name;
    int value;
};

const Names kTransports[] = {{"adts", ENCODER_TRANSPORT_ADTS},
                             {"adif", ENCODER_TRANSPORT_ADIF},
                             {"latm", ENCODER_TRANSPORT_LATM},
                             {"loas", ENCODER_TRANSPORT_LOAS},
                             {"raw", ENCODER_TRANSPORT_RAW}};
const Names kLayouts[] = {{"standard", ENCODER_LAYOUT_STANDARD}, {"compact", ENCODER_LAYOUT_COMPACT}};
const Names kModes[] = {{"mono", 1},    {"stereo", 2},    {"stereo-mono-sbr", 3},
                        {"panning", 4}, {"dual-mono", 5}, {"1", 1},
                        {"2", 2},       {"3", 3},         {"4", 4},
                        {"5", 5}};

template <size_t N> bool lookUp(const Names (&names)[N], const std::string& text, int& value)
{
    for (const Names& n : names)
        if (text == n.name)
        {
            value = n.value;
            return true;
        }
    return false;
}

template <size_t N> const char* nameOf(const Names (&names)[N], int value)
{
    for (const Names& n : names)
        if (n.value == value)
            return n.name;
    return "?";
}

bool parseNumber(const std::string& text, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' && value > 0 && value <= 1000000;
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "kestrom-encode: %s\n", message.c_str());
    return 1;
}

// A command line the program cannot read: exit status 2, as every program of the system.
int usageError(const std::string& message)
{
    fail(message);
    return 2;
}

// Where the frames go. A regular file (or a new one) is written beside its final name and renamed
// over it only when the encoding finished, so that a failure leaves what was there; a symlink is
// followed to the file it names; a device or a pipe is written directly, never replaced; "-" is the
// standard output.
class Output
{
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output()
    {
        if (m_file != nullptr && m_file != stdout)
            std::fclose(m_file);
        if (!m_temporary.empty())
            std::remove(m_temporary.c_str());
    }

    // Empty on success, else the reason the output cannot be opened.
    std::string open(const std::string& path)
    {
        m_shown = path;
        if (path == "-")
        {
            m_shown = "standard output";
            m_file = stdout;
            return {};
        }
        struct stat st = {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        if (!exists && errno != ENOENT)
            return path + ": " + std::strerror(errno);
        if (exists && S_ISDIR(st.st_mode))
            return path + ": is a directory";
        if (exists && !S_ISREG(st.st_mode))
        {
            // A device or a pipe (also behind a link such as /dev/stdout): written as it is,
            // whatever waits on the other side.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                return path + ": cannot open: " + std::strerror(errno);
            m_file = ::fdopen(fd, "wb");
            if (m_file == nullptr)
            {
                ::close(fd);
                return path + ": cannot open: " + std::strerror(errno);
            }
            return {};
        }
        if (exists)
        {
            // The file itself, wherever its links lead, is what gets replaced.
            char* real = ::realpath(path.c_str(), nullptr);
            if (real == nullptr)
                return path + ": " + std::strerror(errno);
            m_target = real;
            std::free(real);
        }
        else
        {
            std::string error;
            m_target = followLinks(path, error);
            if (!error.empty())
                return error;
        }
        std::string pattern = m_target + ".partial-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return pattern.substr(0, pattern.size() - 7) + ": cannot create: " + std::strerror(errno);
        m_temporary = pattern;
        // The finished file keeps the mode (and owner) of the one it replaces, or gets a new file's.
        if (exists)
        {
            // Best effort: only root may give the file away, and the old mode is what matters most.
            if (::fchown(fd, st.st_uid, st.st_gid) != 0)
                errno = 0;
            if (::fchmod(fd, st.st_mode & 0777) != 0)
                errno = 0;
        }
        else
        {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            if (::fchmod(fd, 0666 & ~mask) != 0)
                errno = 0;
        }
        m_file = ::fdopen(fd, "wb");
        if (m_file == nullptr)
        {
            ::close(fd);
            return m_temporary + ": cannot create: " + std::strerror(errno);
        }
        return {};
    }

    // Empty on success.
    std::string write(const uint8_t* bytes, size_t count)
    {
        if (std::fwrite(bytes, 1, count, m_file) != count)
            return m_shown + ": write failed: " + std::strerror(errno);
        return {};
    }

    // Flushes and closes; a regular file takes its final name only now. Empty on success.
    std::string finish()
    {
        std::FILE* file = m_file;
        m_file = nullptr;
        const bool failed =
            file == stdout ? std::fflush(file) != 0 || std::ferror(file) != 0 : std::fclose(file) != 0;
        if (failed)
            return m_shown + ": write failed: " + std::strerror(errno);
        if (!m_temporary.empty())
        {
            if (std::rename(m_temporary.c_str(), m_target.c_str()) != 0)
                return m_target + ": cannot rename the finished output: " + std::strerror(errno);
            m_temporary.clear();
        }
        return {};
    }

    const std::string& shown() const { return m_shown; }

private:
    // A path that names no file, with every symlink of its last component followed: a dangling
    // link names the file to create; the folders on the way need no resolving for a rename inside
    // the final folder.
    static std::string followLinks(std::string path, std::string& error)
    {
        for (int hops = 0; hops < 40; ++hops)
        {
            struct stat st = {};
            if (::lstat(path.c_str(), &st) != 0)
            {
                if (errno != ENOENT)
                    error = path + ": " + std::strerror(errno);
                return path;
            }
            if (!S_ISLNK(st.st_mode))
                return path;
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t n = ::readlink(path.c_str(), link.data(), link.size() - 1);
            if (n < 0)
            {
                error = path + ": " + std::strerror(errno);
                return path;
            }
            const std::string target(link.data(), static_cast<size_t>(n));
            const size_t slash = path.rfind('/');
            if (target.empty() || target[0] == '/' || slash == std::string::npos)
                path = target;
            else
                path = path.substr(0, slash + 1) + target;
        }
        error = path + ": too many levels of symbolic links";
        return path;
    }

    std::string m_shown;
    std::string m_target;
    std::string m_temporary; // non-empty until the finished file took its final name
    std::FILE* m_file = nullptr;
};

// Samples are read in blocks of this many bytes (or what one frame needs, if more).
constexpr long kReadBlock = 1 << 16;

// The file's 16-bit little-endian samples as the host's own.
void toHostOrder(uint8_t* bytes, size_t n)
{
    if constexpr (std::endian::native == std::endian::big)
        for (size_t i = 0; i + 1 < n; i += 2)
            std::swap(bytes[i], bytes[i + 1]);
}

// The WAV file, read front to back: its header, then its samples block by block, so that a long
// recording never has to fit in memory.
class Input
{
public:
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Empty on success, else the reason the file cannot be read.
    std::string open(const std::string& path)
    {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            return path + ": cannot open: " + std::strerror(errno);
        struct stat st = {};
        if (::fstat(m_fd, &st) != 0)
            return path + ": " + std::strerror(errno);
        if (S_ISDIR(st.st_mode))
            return path + ": is a directory";
        if (S_ISREG(st.st_mode))
        {
            // A RIFF file cannot exceed 4 GiB; anything larger is not a WAV file this program reads.
            if (st.st_size > static_cast<off_t>(0xFFFFFFFFu) + 8)
                return path + ": not a readable RIFF/WAVE file (size)";
            m_size = static_cast<uint64_t>(st.st_size);
        }
        return {};
    }

    // The file's length where it is a regular file, else 0 (unknown).
    uint64_t size() const { return m_size; }

    // Up to n bytes; fewer only at the end of the input or on a read error (then failure() says which).
    size_t read(uint8_t* into, size_t n)
    {
        size_t got = 0;
        while (got < n)
        {
            const ssize_t r = ::read(m_fd, into + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
            {
                m_failure = std::strerror(errno);
                break;
            }
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        return got;
    }

    WavRead reader()
    {
        return [this](uint8_t* into, size_t n) { return read(into, n); };
    }

    const std::string& failure() const { return m_failure; }

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    std::string m_failure;
};

} // namespace

int main(int argc, char** argv)
{
    int transport = ENCODER_TRANSPORT_ADTS;
    int layout = ENCODER_LAYOUT_STANDARD;
    long bitRate = 48000;
    int mode = 0;
    long rate = 44100;
    int sbr = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--no-sbr")
        {
            sbr = 0;
            continue;
        }
        if (arg == "--transport" || arg == "--layout" || arg == "--bitrate" || arg == "--mode" ||
            arg == "--rate")
        {
            if (!hasValue)
                return usageError(arg + " needs a value\n" + kUsage);
            const std::string value = argv[++i];
            if (arg == "--transport" && !lookUp(kTransports, value, transport))
                return usageError("unknown transport \"" + value + "\" (adts, loas, latm, adif, raw)");
            if (arg == "--layout" && !lookUp(kLayouts, value, layout))
                return usageError("unknown layout \"" + value + "\" (standard, compact)");
            if (arg == "--mode" && !lookUp(kModes, value, mode))
                return usageError("unknown mode \"" + value + "\"\n" + kUsage);
            if (arg == "--bitrate" && !parseNumber(value, bitRate))
                return usageError("bit rate \"" + value + "\" is not a number of bits per second");
            if (arg == "--rate" && !parseNumber(value, rate))
                return usageError("coding rate \"" + value + "\" is not a number of hertz");
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return usageError("unknown option \"" + arg + "\"\n" + kUsage);
        files.push_back(arg);
    }
    if (files.size() != 2)
        return usageError(std::string("needs IN.wav and OUT\n") + kUsage);
    if (mode == ENCODER_MODE_PANNING && !sbr)
        return fail("mode panning needs SBR: its stereo travels as SBR panning data beside a mono core (drop "
                    "--no-sbr, or use another mode)");
    if (mode == ENCODER_MODE_PANNING && transport == ENCODER_TRANSPORT_ADIF)
        return fail("mode panning cannot be carried in ADIF: the ADIF header's program configuration has no "
                    "element layout for a mono core with stereo panning data (use adts, latm, loas or raw)");
    const std::string& inPath = files[0];

    Input in;
    const std::string opened = in.open(inPath);
    if (!opened.empty())
        return fail(opened);
    WavFormat audio;
    std::string error;
    if (!readWavHeader(in.reader(), in.size(), audio, error))
        return fail(inPath + ": " + (in.failure().empty() ? error : "read failed: " + in.failure()));
    if (audio.sampleRate != 44100)
        return fail(inPath + ": sample rate " + std::to_string(audio.sampleRate) +
                    " Hz is not supported (the encoder takes 44100 Hz)");
    if (audio.channels != 1 && audio.channels != 2)
        return fail(inPath + ": " + std::to_string(audio.channels) +
                    " channels are not supported (mono or stereo only)");
    if (mode == 0)
        mode = audio.channels == 2 ? ENCODER_MODE_STEREO : ENCODER_MODE_MONO;
    if (audio.channels == 1 && channelsOfMode(mode) == 2)
        return fail(inPath + ": mode " + std::string(nameOf(kModes, mode)) +
                    " needs two input channels; the file has one (use --mode mono)");
    if (mode == ENCODER_MODE_PANNING && audio.channels != 2)
        return fail(inPath + ": mode panning needs two input channels; the file has one (use --mode mono)");
    static const long kRates[] = {44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates) || rate > audio.sampleRate)
        return fail("coding rate " + std::to_string(rate) +
                    " Hz is not one of 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000 Hz");
    EncoderState* handle = encoderCreate(audio.sampleRate, audio.channels, ENCODER_INPUT_PCM16, 1);
    if (handle == nullptr)
        return fail(inPath + ": the encoder refuses this input");
    struct Closer
    {
        EncoderState* h;
        ~Closer() { encoderDelete(h); }
    } closer{handle};

    EncoderSettings settings{};
    settings.sampleRate = static_cast<int32_t>(rate);
    settings.channelMode[0] = mode;
    settings.sbrMode = sbr ? 1 : 2;
    const auto accepts = [&](long bits)
    {
        settings.bitsPerFrame[0] = static_cast<int32_t>(bits);
        return encoderSetSettings(handle, &settings) == 1;
    };
    // A frame's bits stand for 2048 samples at the coding rate: a bit rate is coded with its bits per
    // frame rounded down, and lies within the rates of the smallest and the largest frame. Rounded
    // down, a rate at the core's smallest per-channel rate lands a fraction of a bit per core frame
    // under it; without SBR such a rate takes its core frames' bits rounded up instead. True when the
    // encoder took the rate (its settings are then in effect).
    const long lowest = (ENCODER_MIN_BITS_STREAM0 * rate + ENCODER_FRAME_SAMPLES - 1) / ENCODER_FRAME_SAMPLES;
    const long highest = ENCODER_MAX_BITS_STREAM0 * rate / ENCODER_FRAME_SAMPLES;
    const auto takes = [&](long asked)
    {
        if (asked < lowest || asked > highest)
            return false;
        if (accepts(asked * ENCODER_FRAME_SAMPLES / rate))
            return true;
        return !sbr && asked >= 8000L * channelsOfMode(mode) &&
               accepts(2 * ((asked * ENCODER_FRAME_SAMPLES / 2 + rate - 1) / rate));
    };
    if (!takes(bitRate))
    {
        const std::string what = "bit rate " + std::to_string(bitRate) + " bit/s with mode " +
                                 nameOf(kModes, mode) + " at " + std::to_string(rate) + " Hz" +
                                 (sbr ? "" : " without SBR");
        // What the encoder takes for a mode, rate and SBR use is one run of bit rates (or none) where
        // the frame sizes, the core's rates per channel and, with SBR, its tunings all agree: found by
        // asking. A first frame size it takes, from a coarse look (a run spans hundreds of bits),
        // then the run's edges in bit rates by halving.
        constexpr long kStep = 16;
        long inside = 0;
        for (long bits = ENCODER_MIN_BITS_STREAM0; bits <= ENCODER_MAX_BITS_STREAM0 && inside == 0;
             bits += kStep)
            if (accepts(bits))
                inside = (bits * rate + ENCODER_FRAME_SAMPLES - 1) / ENCODER_FRAME_SAMPLES;
        if (inside == 0 || !takes(inside))
        {
            if (sbr)
                return fail(what + " is refused: SBR has no tuning for mode " + nameOf(kModes, mode) +
                            " at " + std::to_string(rate) + " Hz (try --no-sbr, another mode or rate)");
            return fail(what + " is refused: the encoder codes no bit rate with this mode at this rate");
        }
        // A run most often ends at the frame sizes' edge: each edge is asked first.
        long below = lowest - 1, from = takes(lowest) ? lowest : inside; // below is refused, from taken
        while (from - below > 1)
        {
            const long mid = below + (from - below) / 2;
            (takes(mid) ? from : below) = mid;
        }
        long above = highest + 1, to = takes(highest) ? highest : inside; // to is taken, above refused
        while (above - to > 1)
        {
            const long mid = to + (above - to) / 2;
            (takes(mid) ? to : above) = mid;
        }
        return fail(what + " is refused: " + (sbr ? "with" : "without") + " SBR, mode " +
                    nameOf(kModes, mode) + " at " + std::to_string(rate) + " Hz takes " +
                    std::to_string(from) + " to " + std::to_string(to) + " bit/s");
    }
    EncoderAuxParams aux = *encoderGetAuxParams(handle);
    aux.transport = transport;
    aux.layout = layout;
    if (encoderSetAuxParams(handle, &aux) != 1)
        return fail(std::string("transport ") + nameOf(kTransports, transport) + " with layout " +
                    nameOf(kLayouts, layout) + " is refused");
    const EncoderStreamParams* stream = encoderGetStreamParams(handle);
    const long frames = static_cast<long>(audio.dataBytes) / (2L * audio.channels);
    std::fprintf(stderr,
                 "kestrom-encode: %s: %d Hz, %d channel(s), %.3f s\n"
                 "kestrom-encode: transport %s, layout %s, mode %s, %u bit/s (%d bits per 2048 samples), "
                 "coding rate %ld Hz, SBR %s, bandwidth %.0f Hz, delay %d samples\n",
                 inPath.c_str(), audio.sampleRate, audio.channels,
                 static_cast<double>(frames) / audio.sampleRate, nameOf(kTransports, transport),
                 nameOf(kLayouts, layout), nameOf(kModes, mode),
                 (static_cast<unsigned>(settings.bitsPerFrame[0]) * static_cast<unsigned>(rate)) >> 11,
                 settings.bitsPerFrame[0], rate, sbr ? "on" : "off",
                 static_cast<double>(stream->bandwidthInUse), stream->delay);

    // Mode 3 without SBR keeps what it changes in the core: a pair whose channels do not share windows.
    if (mode == ENCODER_MODE_STEREO_MONO_SBR && !sbr)
        std::fputs(
            layout == ENCODER_LAYOUT_COMPACT
                ? "kestrom-encode: mode stereo-mono-sbr without SBR has no SBR to tune as mono; in the "
                  "compact layout, which gives a pair one window choice, it codes as mode stereo\n"
                : "kestrom-encode: mode stereo-mono-sbr without SBR has no SBR to tune as mono; it codes "
                  "the pair with each channel choosing its own windows, without mid/side stereo\n",
            stderr);

    Output out;
    const std::string created = out.open(files[1]);
    if (!created.empty())
        return fail(created);

    std::vector<uint8_t> frame(8192);
    uint8_t* outputs[2] = {frame.data(), nullptr};
    const int32_t capacity[2] = {static_cast<int32_t>(frame.size()), 0};
    // The samples follow in blocks: what the encoder has not taken stays at the front.
    std::vector<uint8_t> pending;
    size_t start = 0;
    const long total = static_cast<long>(audio.dataBytes);
    long readSoFar = 0;
    long written = 0;
    int frameCount = 0;
    for (int guard = 0;; ++guard)
    {
        // Exactly what the next frame needs, so that every call codes one.
        int32_t need = 0;
        if (encoderGetInputSize(handle, &need) != 1 || need <= 0)
            need = ENCODER_FRAME_SAMPLES * 2 * audio.channels;
        if (pending.size() - start < static_cast<size_t>(need) && readSoFar < total)
        {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
            const size_t have = pending.size();
            const long want = std::min<long>(total - readSoFar, std::max<long>(need, kReadBlock));
            pending.resize(have + static_cast<size_t>(want));
            const size_t got = in.read(pending.data() + have, static_cast<size_t>(want));
            if (got != static_cast<size_t>(want))
                return fail(inPath + ": data chunk claims " + std::to_string(total) +
                            " bytes, the input ends after " +
                            std::to_string(readSoFar + static_cast<long>(got)) +
                            (in.failure().empty() ? std::string() : " (" + in.failure() + ")"));
            toHostOrder(pending.data() + have, static_cast<size_t>(want));
            readSoFar += want;
        }
        const int32_t chunk =
            static_cast<int32_t>(std::min<size_t>(pending.size() - start, static_cast<size_t>(need)));
        int32_t consumed = 0;
        int32_t outBytes[2] = {0, 0};
        const int result = encoderEncodeFrame(handle, chunk > 0 ? pending.data() + start : nullptr, chunk,
                                              &consumed, outputs, capacity, outBytes, nullptr);
        if (result < 0)
            return fail("encoding failed at input frame " +
                        std::to_string((readSoFar - static_cast<long>(pending.size() - start)) /
                                       (2L * audio.channels)));
        start += static_cast<size_t>(consumed);
        if (outBytes[0] > 0)
        {
            const std::string failure = out.write(frame.data(), static_cast<size_t>(outBytes[0]));
            if (!failure.empty())
                return fail(failure);
            written += outBytes[0];
            ++frameCount;
        }
        if (chunk == 0 && outBytes[0] == 0)
            break;
        if (guard > total / 2 + 1000)
            return fail("encoder does not finish");
    }
    const std::string finished = out.finish();
    if (!finished.empty())
        return fail(finished);
    std::fprintf(stderr, "kestrom-encode: %s: %d frames, %ld bytes\n", out.shown().c_str(), frameCount,
                 written);
    return 0;
}
