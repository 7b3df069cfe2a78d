// Flash settings, time zone, screen and full screen, audio configurations,
// buffers and the emulated cameras, as the plug-in sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "pepper/ppb_audio_config.h"
#include "pepper/ppb_buffer_dev.h"
#include "pepper/ppb_flash.h"
#include "pepper/ppb_video_capture_dev.h"

namespace {

template <class T> const T *iface(const char *name) {
    return static_cast<const T *>(get_browser_interface_proc(name));
}
const PPB_Flash_13_0 *flash() { return iface<PPB_Flash_13_0>(PPB_FLASH_INTERFACE_13_0); }

std::string show(PP_Var v) {
    switch (v.type) {
    case PP_VARTYPE_UNDEFINED:
        return "undefined";
    case PP_VARTYPE_BOOL:
        return v.value.as_bool ? "true" : "false";
    case PP_VARTYPE_INT32:
        return std::to_string(v.value.as_int);
    case PP_VARTYPE_STRING: {
        uint32_t len = 0;
        const char *t = PPB_Var_VarToUtf8(v, &len);
        return "'" + std::string(t, len) + "'";
    }
    default:
        return "type " + std::to_string(v.type);
    }
}

struct settings : ::testing::Test {
    PP_Instance inst = 0;
    struct app *app = nullptr;
    void SetUp() override {
        res_init();
        ASSERT_NE(flash(), nullptr);
        inst = app_instance_create();
        app = app_from_instance(inst);
        ASSERT_NE(app, nullptr);
        app->width = 1920;
        app->height = 1080;
    }
    void TearDown() override { res_end(); }
};

TEST_F(settings, get_setting_table) {
    flash_test::log_capture log;
    struct {
        int setting;
        const char *value;
        const char *name;
    } cases[] = {
        {1, "true", "PP_FLASHSETTING_3DENABLED"},
        {2, "false", "PP_FLASHSETTING_INCOGNITO"},
        {3, "true", "PP_FLASHSETTING_STAGE3DENABLED"},
        {4, "'en-US'", "PP_FLASHSETTING_LANGUAGE"},
        {5, "8", "PP_FLASHSETTING_NUMCORES"},
        {6, "1", "PP_FLASHSETTING_LSORESTRICTIONS"},
        {7, "true", "PP_FLASHSETTING_STAGE3DBASELINEENABLED"},
        {8, "undefined", nullptr},
        {0, "undefined", nullptr},
    };
    for (auto &c : cases) {
        PP_Var v = flash()->GetSetting(inst, PP_FlashSetting(c.setting));
        EXPECT_EQ(show(v), c.value) << c.setting;
        PPB_Var_Release(v);
    }
    const std::string t = log.text();
    for (auto &c : cases) {
        if (c.name) {
            EXPECT_NE(t.find(std::string(":GetSetting] ") + c.name + "\n"), std::string::npos) << c.name;
        }
    }
    // Nothing is logged for an unknown setting.
    size_t lines = 0;
    for (size_t p = t.find(":GetSetting]"); p != std::string::npos; p = t.find(":GetSetting]", p + 1))
        lines++;
    EXPECT_EQ(lines, 7u);
}

TEST_F(settings, time_zone_offsets) {
    const char *old = getenv("TZ");
    const std::string saved = old ? old : "";
    struct {
        const char *tz;
        double winter, summer;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3600.0, 7200.0},
        {"UTC0", 0.0, 0.0},
        {"EST5EDT,M3.2.0,M11.1.0", -18000.0, -14400.0},
        {"IST-5:30", 19800.0, 19800.0},
    };
    const double jan = 1705320000.0; // 2024-01-15 12:00 UTC
    const double jul = 1721044800.0; // 2024-07-15 12:00 UTC
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(flash()->GetLocalTimeZoneOffset(inst, jan), c.winter) << c.tz;
        EXPECT_EQ(flash()->GetLocalTimeZoneOffset(inst, jul), c.summer) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(settings, screen_and_full_screen) {
    flash_test::log_capture log;
    auto *fs = iface<PPB_FlashFullscreen_1_0>(PPB_FLASHFULLSCREEN_INTERFACE_1_0);
    ASSERT_NE(fs, nullptr);
    PP_Size size = {};
    EXPECT_EQ(fs->GetScreenSize(inst, &size), PP_TRUE);
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);
    EXPECT_EQ(fs->IsFullscreen(inst), PP_FALSE);
    EXPECT_EQ(fs->SetFullscreen(inst, PP_TRUE), PP_TRUE);
    EXPECT_EQ(fs->IsFullscreen(inst), PP_FALSE);
    app->is_full_screen = 1;
    EXPECT_EQ(fs->IsFullscreen(inst), PP_TRUE);
    EXPECT_EQ(fs->GetScreenSize(inst + 1000, &size), PP_FALSE);
    const std::string t = log.text();
    EXPECT_NE(t.find("want fullscreen=1, origin fullscreen=0"), std::string::npos) << t;
    EXPECT_NE(t.find("size->width=1920, size->height=1080"), std::string::npos);
}

TEST_F(settings, audio_config_and_buffers) {
    auto *ac = iface<PPB_AudioConfig_1_1>(PPB_AUDIO_CONFIG_INTERFACE_1_1);
    auto *buf = iface<PPB_Buffer_Dev_0_4>(PPB_BUFFER_DEV_INTERFACE_0_4);
    ASSERT_NE(ac, nullptr);
    ASSERT_NE(buf, nullptr);
    const PP_Resource c = ac->CreateStereo16Bit(inst, PP_AUDIOSAMPLERATE_44100, 1024);
    ASSERT_GT(c, 0);
    EXPECT_EQ(ac->GetSampleRate(c), PP_AUDIOSAMPLERATE_48000);
    EXPECT_EQ(ac->GetSampleFrameCount(c), 1920u);
    EXPECT_EQ(ac->RecommendSampleFrameCount(inst, PP_AUDIOSAMPLERATE_44100, 512), 1920u);
    EXPECT_EQ(ac->RecommendSampleRate(inst), PP_AUDIOSAMPLERATE_48000);
    EXPECT_EQ(ac->IsAudioConfig(12345), PP_TRUE);
    EXPECT_EQ(res_release(c), 0);

    const PP_Resource b = buf->Create(inst, 100);
    ASSERT_GT(b, 0);
    EXPECT_EQ(buf->IsBuffer(b), PP_TRUE);
    EXPECT_EQ(buf->IsBuffer(inst), PP_FALSE);
    uint32_t size = 0;
    EXPECT_EQ(buf->Describe(b, &size), PP_TRUE);
    EXPECT_EQ(size, 100u);
    auto *p = static_cast<unsigned char *>(buf->Map(b));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    p[99] = 2; // the whole block is the plug-in's
    buf->Unmap(b);
    EXPECT_EQ(res_release(b), 0);
}

// The plug-in's capture interface, tracing what arrives.
std::vector<std::string> g_calls;
const PPP_VideoCapture_Dev_0_1 g_capture = {
    [](PP_Instance, PP_Resource dev, const PP_VideoCaptureDeviceInfo_Dev *info, uint32_t count,
       const PP_Resource res[]) {
        std::string s = "OnDeviceInfo " + std::to_string(dev) + " " + std::to_string(info->width) + "x" +
                        std::to_string(info->height) + "@" + std::to_string(info->frames_per_second) + " " +
                        std::to_string(count);
        for (uint32_t i = 0; i < count; i++)
            s += " " + std::to_string(res[i] > 0);
        g_calls.push_back(s);
    },
    [](PP_Instance, PP_Resource dev, uint32_t status) {
        g_calls.push_back("OnStatus " + std::to_string(dev) + " " + std::to_string(status));
    },
    [](PP_Instance, PP_Resource, uint32_t) { g_calls.push_back("OnError"); },
    [](PP_Instance, PP_Resource dev, uint32_t buffer) {
        g_calls.push_back("OnBufferReady " + std::to_string(dev) + " " + std::to_string(buffer));
    },
};

struct array_out {
    std::vector<PP_Resource> items;
    bool give = true;
    static void *get(void *user, uint32_t count, uint32_t size) {
        auto *self = static_cast<array_out *>(user);
        if (!self->give || size != sizeof(PP_Resource))
            return nullptr;
        self->items.assign(count, 0);
        return self->items.data();
    }
};

TEST_F(settings, emulated_cameras) {
    auto *dr = iface<PPB_DeviceRef_Dev_0_1>(PPB_DEVICEREF_DEV_INTERFACE_0_1);
    auto *vc = iface<PPB_VideoCapture_Dev_0_3>(PPB_VIDEOCAPTURE_DEV_INTERFACE_0_3);
    auto *buf = iface<PPB_Buffer_Dev_0_4>(PPB_BUFFER_DEV_INTERFACE_0_4);
    ASSERT_NE(dr, nullptr);
    ASSERT_NE(vc, nullptr);
    app->interface.capture = &g_capture;
    g_calls.clear();
    const PP_Resource cap = vc->Create(inst);
    ASSERT_GT(cap, 0);
    EXPECT_EQ(vc->IsVideoCapture(cap), PP_TRUE);

    array_out out;
    EXPECT_EQ(flash()->EnumerateVideoCaptureDevices(inst, cap, PP_ArrayOutput{array_out::get, &out}), PP_OK);
    ASSERT_EQ(out.items.size(), 5u);
    std::vector<std::string> expect;
    for (int i = 0; i < 5; i++) {
        const PP_Resource d = out.items[size_t(i)];
        const std::string id = std::to_string(d);
        expect.push_back("OnDeviceInfo " + id + " 1920x1080@50 3 1 1 1");
        expect.push_back("OnStatus " + id + " 3");
        expect.push_back("OnBufferReady " + id + " 0");
        EXPECT_EQ(dr->IsDeviceRef(d), PP_TRUE);
        EXPECT_EQ(dr->GetType(d), PP_DEVICETYPE_DEV_VIDEOCAPTURE);
        PP_Var name = dr->GetName(d);
        EXPECT_EQ(show(name), "'demo" + std::to_string(i) + "'");
        PPB_Var_Release(name);
    }
    EXPECT_EQ(g_calls, expect);

    EXPECT_EQ(vc->Open(cap, out.items[0], nullptr, 3, PP_CompletionCallback{}), PP_OK);
    EXPECT_EQ(vc->EnumerateDevices(cap, PP_ArrayOutput{}, PP_CompletionCallback{}), PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(vc->StartCapture(cap), 0);
    EXPECT_EQ(vc->ReuseBuffer(cap, 0), 0);
    EXPECT_EQ(vc->StopCapture(cap), 0);
    EXPECT_EQ(vc->MonitorDeviceChange(cap, nullptr, nullptr), 0);
    vc->Close(cap);

    // The buffers are 1920 x 1080 x 4 bytes each and go with their device.
    flash_test::log_capture log;
    for (PP_Resource d : out.items)
        EXPECT_EQ(res_release(d), 0);
    EXPECT_EQ(res_release(cap), 0);
    const std::string t = log.text();
    size_t destroyed = 0;
    for (size_t p = t.find("ppb_buffer_dev_destructor]"); p != std::string::npos;
         p = t.find("ppb_buffer_dev_destructor]", p + 1))
        destroyed++;
    EXPECT_EQ(destroyed, 15u);
    (void)buf;

    // Without room for the list no device is made.
    g_calls.clear();
    out.give = false;
    EXPECT_EQ(flash()->EnumerateVideoCaptureDevices(inst, cap, PP_ArrayOutput{array_out::get, &out}),
              PP_ERROR_FAILED);
    EXPECT_TRUE(g_calls.empty());
    app->interface.capture = nullptr;
}

TEST_F(settings, both_versions_share_their_functions) {
    auto *v12 = iface<PPB_Flash_12_6>(PPB_FLASH_INTERFACE_12_6);
    ASSERT_NE(v12, nullptr);
    EXPECT_EQ(v12->DrawGlyphs, nullptr);
    EXPECT_NE(flash()->DrawGlyphs, nullptr);
    EXPECT_EQ(v12->GetSetting, flash()->GetSetting);
    EXPECT_EQ(v12->GetLocalTimeZoneOffset, flash()->GetLocalTimeZoneOffset);
    EXPECT_EQ(v12->EnumerateVideoCaptureDevices, flash()->EnumerateVideoCaptureDevices);
    void *const *slots = reinterpret_cast<void *const *>(v12);
    for (size_t i = 0; i < sizeof(PPB_Flash_12_6) / sizeof(void *); i++)
        EXPECT_EQ(slots[i] == nullptr, i == 1) << i;
    slots = reinterpret_cast<void *const *>(flash());
    for (size_t i = 0; i < sizeof(PPB_Flash_13_0) / sizeof(void *); i++)
        EXPECT_NE(slots[i], nullptr) << i;

    flash_test::log_capture log;
    EXPECT_EQ(v12->InvokePrinting(inst), 0);
    EXPECT_EQ(v12->GetSettingInt(inst, PP_FLASHSETTING_NUMCORES), 0);
    EXPECT_EQ(show(v12->GetDeviceID(inst)), "0");
    EXPECT_EQ(show(flash()->GetProxyForURL(inst, "http://x/")), "0");
    EXPECT_EQ(flash()->SetCrashData(inst, PP_FLASHCRASHKEY_URL, PP_Var{}), PP_TRUE);
    EXPECT_EQ(flash()->IsRectTopmost(inst, nullptr), PP_FALSE);
    EXPECT_EQ(flash()->Navigate(0, "_blank", PP_FALSE), 0);
    const std::string t = log.text();
    for (const char *m : {"InvokePrinting", "GetSettingInt", "GetDeviceID", "GetProxyForURL", "SetCrashData"})
        EXPECT_NE(t.find(std::string(":") + m + "] NOT IMPLEMENTED"), std::string::npos) << m;
}

} // namespace
