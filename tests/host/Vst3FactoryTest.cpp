// Reads the bundle's VST3 factory directly, as a host's scanner does, to check the class IDs
// and class information that hosts store in their plug-in databases.
#include <gtest/gtest.h>

#include "pluginterfaces/base/ipluginbase.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace
{
std::string hex(const Steinberg::TUID id)
{
    // The result is 32 uppercase digits in the stored byte order, with no separators, which is the
    // form of the expected IDs below.
    std::string out;
    char digits[3];
    for (int i = 0; i < 16; ++i)
    {
        // The cast matters where char is signed: byte 0xAB would otherwise be promoted to a
        // negative int, print as FFFFFFAB and be cut to FF by the three-byte buffer.
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(id[i]));
        out += digits;
    }
    return out;
}

// Owns the loaded binary and its factory for one test. A failed load or a missing symbol leaves
// members null, so the test asserts on both before using them.
struct Module
{
    Module()
    {
        handle = dlopen(BRELO_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        using InitFn = bool (*)();
        if (auto init = reinterpret_cast<InitFn>(dlsym(handle, "ModuleEntry")))
            init();
        using FactoryFn = Steinberg::IPluginFactory* (*)();
        if (auto get = reinterpret_cast<FactoryFn>(dlsym(handle, "GetPluginFactory")))
            factory = get();
    }
    ~Module()
    {
        // The order is fixed: the factory's code lives in the library, so it is released before
        // ModuleExit runs, and dlclose comes last.
        if (factory != nullptr)
            factory->release();
        if (handle != nullptr)
        {
            using ExitFn = bool (*)();
            if (auto exit = reinterpret_cast<ExitFn>(dlsym(handle, "ModuleExit")))
                exit();
            dlclose(handle);
        }
    }
    void* handle = nullptr;
    Steinberg::IPluginFactory* factory = nullptr;
};
} // namespace

TEST(Vst3Factory, ClassIdsAndClassInformation)
{
    Module module;
    ASSERT_NE(module.handle, nullptr) << dlerror();
    ASSERT_NE(module.factory, nullptr);

    Steinberg::PFactoryInfo info;
    ASSERT_EQ(module.factory->getFactoryInfo(&info), Steinberg::kResultOk);
    EXPECT_STREQ(info.vendor, "ambrel");
    EXPECT_STREQ(info.url, "");
    EXPECT_STREQ(info.email, "");
    EXPECT_EQ(info.flags, 16);

    // Fatal on a mismatch, because the loop below reads indices 0 and 1.
    ASSERT_EQ(module.factory->countClasses(), 2);
    struct Expected
    {
        const char* category;
        const char* cid;
    };
    // Matched by index, so the order of the two classes is checked too. The IDs differ only in
    // their second group of four bytes.
    const Expected expected[] = {{"Audio Module Class", "ABCDEF019182FAEB416D627242726C6F"},
                                 {"Component Controller Class", "ABCDEF011234ABCD416D627242726C6F"}};

    // queryInterface adds a reference of its own, given back by the release at the end, before
    // module's destructor unloads the code.
    Steinberg::IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ(
        module.factory->queryInterface(Steinberg::IPluginFactory2::iid, reinterpret_cast<void**>(&factory2)),
        Steinberg::kResultOk);
    for (int i = 0; i < 2; ++i)
    {
        Steinberg::PClassInfo2 c;
        ASSERT_EQ(factory2->getClassInfo2(i, &c), Steinberg::kResultOk);
        EXPECT_STREQ(c.category, expected[i].category);
        EXPECT_EQ(hex(c.cid), expected[i].cid) << c.category;
        EXPECT_STREQ(c.name, "AM-Brelo!");
        EXPECT_EQ(c.cardinality, 2147483647);
        EXPECT_EQ(c.classFlags, 0u);
        EXPECT_STREQ(c.subCategories, "Fx|Tools");
        EXPECT_STREQ(c.vendor, "ambrel");
        EXPECT_STREQ(c.version, "0.1.6");
        // The SDK version string is the one of the VST3 SDK copy inside the framework.
        EXPECT_EQ(std::string(c.sdkVersion).rfind("VST 3.", 0), 0u) << c.sdkVersion;
    }
    factory2->release();
}
