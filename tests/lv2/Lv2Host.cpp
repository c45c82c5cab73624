// A small LV2 host over lilv for the LV2 tests, offering what JUCE's LV2 client asks of a host
// (URID map, options with the block length, bounded block length) and what lv2apply lacks:
//   brelo-lv2-host URI run CHANNELS IN.f32 OUT.f32   raw interleaved 32-bit float, 48 kHz
//   brelo-lv2-host URI state OUT.ttl [IN.ttl]        restore IN (if given) into a new instance,
//                                                    then save its state as Turtle to OUT
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
// Largest block passed to the plug-in, also announced to it as the maximum. The audio buffers have
// exactly this many samples.
constexpr int32_t kBlock = 512;
// Bytes per atom port buffer, header included: 65536 / 8 = 8192 elements of uint64_t.
constexpr std::size_t kAtomCapacity = 65536;

// URIDs for the plug-in, which may map from its own threads.
class Urids
{
public:
    Urids()
    {
        // The C callbacks get this object back through the handle, so it must stay at the same
        // address while the plug-in lives.
        map.handle = this;
        map.map = [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<Urids*>(h)->idOf(uri); };
        unmap.handle = this;
        unmap.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID id) { return static_cast<Urids*>(h)->uriOf(id); };
    }
    // Returns the same id for equal strings and adds unknown ones. Ids are the index plus one,
    // because 0 is not a valid URID: the first string gets 1.
    LV2_URID idOf(const char* uri)
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < uris.size(); ++i)
            if (*uris[i] == uri)
                return static_cast<LV2_URID>(i + 1);
        uris.push_back(std::make_unique<std::string>(uri));
        return static_cast<LV2_URID>(uris.size());
    }
    // Gives null for 0 and for ids never handed out. Strings are never removed, so a returned
    // pointer stays valid as long as this object.
    const char* uriOf(LV2_URID id)
    {
        std::lock_guard lock(mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1]->c_str() : nullptr;
    }

    LV2_URID_Map map{};
    LV2_URID_Unmap unmap{};

private:
    std::mutex mutex;
    std::vector<std::unique_ptr<std::string>> uris; // stable c_str() for unmap
};

// One plug-in port with the memory it is connected to; kind decides which of the other fields is
// in use.
struct Port
{
    enum class Kind
    {
        audioIn,
        audioOut,
        control,
        atomIn,
        atomOut
    };
    Kind kind;
    float value = 0.0f;
    std::vector<float> audio;
    std::vector<uint64_t> atom; // 8-byte aligned sequence buffer
};

// Returns the exit status, so main() can report and leave in one statement.
int fail(const std::string& why)
{
    std::cerr << "brelo-lv2-host: " << why << "\n";
    return 1;
}

// Holds one plug-in instance. start() must succeed before run(), restore() or save() is called,
// since these use the instance without checking it.
class Host
{
public:
    explicit Host(const char* uri)
    {
        world = lilv_world_new();
        lilv_world_load_all(world);
        LilvNode* node = lilv_new_uri(world, uri);
        // Null if no installed plug-in has this URI; start() reports that.
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
        lilv_node_free(node);
    }
    ~Host()
    {
        // The instance goes before the world its plug-in belongs to, and before urids and the
        // feature arrays, which are members and die after this body.
        if (instance != nullptr)
        {
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
        lilv_world_free(world);
    }

    bool start()
    {
        if (plugin == nullptr)
            return false;
        // Block lengths from 1 to 512 are promised. Each option holds a pointer to its value, so
        // both values have static storage; the zeroed entry ends the list.
        options = {
            {LV2_OPTIONS_INSTANCE, 0, urids.idOf(LV2_BUF_SIZE__maxBlockLength), sizeof kBlock,
             urids.idOf(LV2_ATOM__Int), &kBlock},
            {LV2_OPTIONS_INSTANCE, 0, urids.idOf(LV2_BUF_SIZE__minBlockLength), sizeof kMinBlock,
             urids.idOf(LV2_ATOM__Int), &kMinBlock},
            {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
        };
        featureList = {{LV2_URID__map, &urids.map},
                       {LV2_URID__unmap, &urids.unmap},
                       {LV2_OPTIONS__options, options.data()},
                       {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
        // features points into featureList, so that vector must not grow after this. Both are
        // members because restoring and saving state pass the same list again.
        for (auto& f : featureList)
            features.push_back(&f);
        features.push_back(nullptr);

        instance = lilv_plugin_instantiate(plugin, kRate, features.data());
        if (instance == nullptr)
            return false;
        // The ports are connected before activation and thus before the first run.
        connectPorts();
        lilv_instance_activate(instance);
        return true;
    }

    int audioIns() const { return count(Port::Kind::audioIn); }
    int audioOuts() const { return count(Port::Kind::audioOut); }

    // One block: `in` holds frames * channels interleaved samples; `out` receives the same.
    void run(const float* in, float* out, uint32_t frames, int channels)
    {
        // Channels follow the order of the audio ports. With 2 channels, frame 3 of the second
        // input is in[3 * 2 + 1] = in[7]. frames must not exceed kBlock, the size of the port
        // buffers.
        int ci = 0;
        for (auto& p : ports)
        {
            if (p.kind == Port::Kind::audioIn)
            {
                for (uint32_t f = 0; f < frames; ++f)
                    p.audio[f] = in[f * channels + ci];
                ++ci;
            }
            else if (p.kind == Port::Kind::atomIn)
                resetSequence(p, sizeof(LV2_Atom_Sequence_Body), urids.idOf(LV2_ATOM__Sequence));
            else if (p.kind == Port::Kind::atomOut)
                resetSequence(p, kAtomCapacity - sizeof(LV2_Atom), urids.idOf(LV2_ATOM__Chunk));
        }
        lilv_instance_run(instance, frames);
        // Outputs are counted separately, as they may be mixed with inputs in the port order.
        int co = 0;
        for (const auto& p : ports)
            if (p.kind == Port::Kind::audioOut)
            {
                for (uint32_t f = 0; f < frames; ++f)
                    out[f * channels + co] = p.audio[f];
                ++co;
            }
    }

    bool restore(const std::string& turtle)
    {
        LilvState* state = lilv_state_new_from_string(world, &urids.map, turtle.c_str());
        if (state == nullptr)
            return false;
        // No callback for port values is passed, so control values in the state are not applied;
        // the plug-in gets only its own saved properties.
        lilv_state_restore(state, instance, nullptr, nullptr, 0, features.data());
        lilv_state_free(state);
        return true;
    }

    // Collects the plug-in's properties and, through portValue(), the control values, and writes
    // them as Turtle. An empty string means failure.
    std::string save()
    {
        LilvState* state = lilv_state_new_from_instance(
            plugin, instance, &urids.map, nullptr, nullptr, nullptr, nullptr, portValue, this,
            LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
        if (state == nullptr)
            return {};
        char* text = lilv_state_to_string(world, &urids.map, &urids.unmap, state, "urn:brelo:lv2-test", nullptr);
        std::string turtle = text != nullptr ? text : "";
        // The text was allocated by lilv, so lilv has to free it; turtle holds a copy.
        lilv_free(text);
        lilv_state_free(state);
        return turtle;
    }

private:
    static constexpr int32_t kMinBlock = 1;

    // Callback for lilv while it saves: looks a control port up by symbol and returns its value as
    // a float. Other ports give null with size and type 0. The index into ports is the plug-in's
    // own port index.
    static const void* portValue(const char* symbol, void* self, uint32_t* size, uint32_t* type)
    {
        auto* host = static_cast<Host*>(self);
        for (uint32_t i = 0; i < host->ports.size(); ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index(host->plugin, i);
            if (host->ports[i].kind == Port::Kind::control &&
                std::strcmp(lilv_node_as_string(lilv_port_get_symbol(host->plugin, port)), symbol) == 0)
            {
                *size = sizeof(float);
                *type = host->urids.idOf(LV2_ATOM__Float);
                return &host->ports[i].value;
            }
        }
        *size = 0;
        *type = 0;
        return nullptr;
    }

    // Needed before each block, because the plug-in overwrites the header of an output. An input
    // becomes an empty sequence whose size covers just the sequence body; an output is a Chunk
    // whose size tells the plug-in how much it may write, 65536 - 8 = 65528 bytes.
    void resetSequence(Port& p, std::size_t size, LV2_URID type)
    {
        auto* atom = reinterpret_cast<LV2_Atom*>(p.atom.data());
        atom->size = static_cast<uint32_t>(size);
        atom->type = type;
        if (type != urids.idOf(LV2_ATOM__Chunk))
            reinterpret_cast<LV2_Atom_Sequence*>(atom)->body = {0, 0};
    }

    int count(Port::Kind kind) const
    {
        int n = 0;
        for (const auto& p : ports)
            n += p.kind == kind;
        return n;
    }

    void connectPorts()
    {
        LilvNode* input = lilv_new_uri(world, LV2_CORE__InputPort);
        LilvNode* audio = lilv_new_uri(world, LV2_CORE__AudioPort);
        LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
        const uint32_t n = lilv_plugin_get_num_ports(plugin);
        std::vector<float> defaults(n, 0.0f);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        // Sized once before any address is handed out. A later resize could move the value fields
        // the plug-in is connected to.
        ports.resize(n);
        for (uint32_t i = 0; i < n; ++i)
        {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool in = lilv_port_is_a(plugin, port, input);
            auto& p = ports[i];
            if (lilv_port_is_a(plugin, port, audio))
            {
                p.kind = in ? Port::Kind::audioIn : Port::Kind::audioOut;
                p.audio.assign(kBlock, 0.0f);
                lilv_instance_connect_port(instance, i, p.audio.data());
            }
            else if (lilv_port_is_a(plugin, port, control))
            {
                p.kind = Port::Kind::control;
                // NaN is the only value that differs from itself, which is what the comparison
                // tests.
                p.value = defaults[i] == defaults[i] ? defaults[i] : 0.0f; // NaN: no default
                lilv_instance_connect_port(instance, i, &p.value);
            }
            else
            {
                // Whatever is neither audio nor control is treated as an atom port.
                p.kind = in ? Port::Kind::atomIn : Port::Kind::atomOut;
                p.atom.assign(kAtomCapacity / sizeof(uint64_t), 0);
                lilv_instance_connect_port(instance, i, p.atom.data());
            }
        }
        lilv_node_free(input);
        lilv_node_free(audio);
        lilv_node_free(control);
    }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    Urids urids;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureList;
    std::vector<const LV2_Feature*> features;
    std::vector<Port> ports;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
} // namespace

int main(int argc, char** argv)
{
    // The shortest valid call has the program name, URI, command and one path.
    if (argc < 4)
        return fail("usage: URI run CHANNELS IN OUT | URI state OUT [IN]");
    Host host(argv[1]);
    if (!host.start())
        return fail(std::string("cannot load or instantiate ") + argv[1]);
    const std::string command = argv[2];

    if (command == "run" && argc == 6)
    {
        const int channels = std::atoi(argv[3]);
        // Input and output share one interleaving stride, so both port counts must equal CHANNELS.
        if (channels != host.audioIns() || channels != host.audioOuts())
            return fail("the plug-in has " + std::to_string(host.audioIns()) + " inputs and " +
                        std::to_string(host.audioOuts()) + " outputs, not " + std::to_string(channels));
        const std::string raw = readAll(argv[4]);
        // Trailing bytes that do not fill a float are dropped: 10 bytes give 2 samples.
        std::vector<float> in(raw.size() / sizeof(float));
        std::memcpy(in.data(), raw.data(), in.size() * sizeof(float));
        // Same size as the input and zero-filled, so samples beyond the last whole frame stay 0.
        // With 7 samples and 2 channels, 3 frames are processed and the seventh is written as 0.
        std::vector<float> out(in.size());
        const auto frames = static_cast<uint32_t>(in.size() / static_cast<std::size_t>(channels));
        for (uint32_t done = 0; done < frames; done += kBlock)
        {
            // The last block may be shorter: 1200 frames run as 512, 512 and 176.
            const uint32_t n = std::min<uint32_t>(kBlock, frames - done);
            host.run(in.data() + done * channels, out.data() + done * channels, n, channels);
        }
        std::ofstream(argv[5], std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
        return 0;
    }
    if (command == "state" && (argc == 4 || argc == 5))
    {
        // Without IN the saved state is that of a fresh instance.
        if (argc == 5 && !host.restore(readAll(argv[4])))
            return fail(std::string("cannot read the state in ") + argv[4]);
        const auto turtle = host.save();
        // Checked before OUT is opened, so a failed save does not truncate an existing file.
        if (turtle.empty())
            return fail("the plug-in saved no state");
        std::ofstream(argv[3]) << turtle;
        return 0;
    }
    // Also reached when a known command comes with the wrong number of arguments.
    return fail("unknown command " + command);
}
