-- Second Ardour process: loads the saved session, reads back Velmora's parameters and
-- exports the session range through the restored instance (Threshold -30 dB, Mode Limit).
-- Usage: ardour7-lua reload_session.lua SESSION_DIR SESSION_NAME EXPORT_DIR PRESET_ID
local session_dir, session_name, export_dir, preset_id = arg[1], arg[2], arg[3], arg[4]
local function out(k, v) print(string.format("VELMORA %s=%s", k, tostring(v))) end
local function step(msg) print("VELMORA-STEP " .. msg) end

step("engine")
ARDOUR.config():set_hide_dummy_backend(false)
-- No export pre-roll (Ardour rolls the session for 2 s by default before an export starts
-- writing): the export's first block is then the plug-in's first after the locate, which
-- the start checks look at, and under emulation the pre-roll costs more than the export.
ARDOUR.config():set_export_preroll(0)
assert(not AudioEngine:set_backend("None (Dummy)", "", ""):isnil(), "dummy backend missing")
assert(AudioEngine:set_device_name("Silence") == 0, "dummy device 'Silence' refused")
assert(AudioEngine:set_sample_rate(48000) == 0, "sample rate 48000 refused")
assert(AudioEngine:set_buffer_size(512) == 0, "buffer size 512 refused")
assert(AudioEngine:start(false) == 0, "engine did not start")

step("load")
assert(load_session(session_dir, session_name), "session not loaded")
out("session_rate", Session:nominal_sample_rate())
local route = Session:route_by_name("Velmora")
assert(not route:isnil(), "track Velmora missing")
local proc = route:nth_plugin(0)
assert(not proc:isnil(), "no plug-in on the track")
local insert = proc:to_insert()
local plugin = insert:plugin(0)
out("plugin_name", plugin:name())
out("latency", proc:signal_latency())
-- The control inputs, in the order the insert's parameter calls count them.
local inputs = 0
for i = 0, plugin:parameter_count() - 1 do
  if plugin:parameter_is_control(i) and plugin:parameter_is_input(i) then
    out("restored_" .. plugin:parameter_label(i), ARDOUR.LuaAPI.get_plugin_insert_param(insert, inputs, false))
    inputs = inputs + 1
  end
end

step("export threshold-30dB")
local range = Session:locations():session_range_location()
assert(range, "no session range")
local e = Session:simple_export()
assert(e:set_preset(preset_id), "export preset " .. preset_id .. " not found")
e:set_folder(export_dir)
e:set_name("threshold-30dB")
e:set_range(range:start():samples(), range:_end():samples())
assert(e:check_outputs(), "export has no outputs")
assert(e:run_export(), "export threshold-30dB failed")
out("export_threshold-30dB", export_dir .. "/threshold-30dB.wav")
step("done")
