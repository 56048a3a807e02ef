-- First Ardour process: a 48 kHz session with a stereo track carrying Velmora, the dummy
-- backend's test signal recorded on it, the session range exported through the plug-in
-- (Mode Limit, Threshold 0 dB), then Threshold set to -30 dB and the session saved.
-- One export per process: a second SimpleExport in the same process corrupts Ardour's
-- heap now and then (seen with and without a plug-in on the track).
-- Usage: ardour7-lua create_session.lua SESSION_DIR SESSION_NAME EXPORT_DIR PRESET_ID SECONDS SIGNAL [lv2]
-- (SIGNAL: one of the dummy backend's generated inputs, e.g. "Pink Noise"; lv2: the LV2
-- plug-in, found by its URI, instead of the VST 2 one)
-- Every finding is printed as "VELMORA key=value" for the checker; a failed step raises.
local session_dir, session_name, export_dir, preset_id = arg[1], arg[2], arg[3], arg[4]
local seconds = tonumber(arg[5]) or 2
local signal = arg[6] or "Pink Noise"
local lv2 = arg[7] == "lv2"
local function out(k, v) print(string.format("VELMORA %s=%s", k, tostring(v))) end
local function step(msg) print("VELMORA-STEP " .. msg) end

step("engine")
ARDOUR.config():set_hide_dummy_backend(false)
-- No export pre-roll (Ardour rolls the session for 2 s by default before an export starts
-- writing): the export's first block is then the plug-in's first after the locate, which
-- the start checks look at, and under emulation the pre-roll costs more than the export.
ARDOUR.config():set_export_preroll(0)
assert(not AudioEngine:set_backend("None (Dummy)", "", ""):isnil(), "dummy backend missing")
assert(AudioEngine:set_device_name(signal) == 0, "dummy device '" .. signal .. "' refused")
assert(AudioEngine:set_sample_rate(48000) == 0, "sample rate 48000 refused")
assert(AudioEngine:set_buffer_size(512) == 0, "buffer size 512 refused")
assert(AudioEngine:start(false) == 0, "engine did not start")

step("session")
assert(create_session(session_dir, session_name, 48000), "session not created")
out("session_rate", Session:nominal_sample_rate())

step("track")
local tl = Session:new_audio_track(2, 2, nil, 1, "Velmora", ARDOUR.PresentationInfo.max_order,
                                   ARDOUR.TrackMode.Normal, true)
assert(tl:size() == 1, "track not created")
local track = tl:front()
out("track_inputs", track:n_inputs():n_audio())

step("plugin")
local proc
if lv2 then
  proc = ARDOUR.LuaAPI.new_plugin(Session, "urn:fallowmere:velmora", ARDOUR.PluginType.LV2, "")
  assert(not proc:isnil(), "Velmora not among the LV2 plug-ins")
else
  proc = ARDOUR.LuaAPI.new_plugin(Session, "Velmora", ARDOUR.PluginType.LXVST, "")
  assert(not proc:isnil(), "Velmora not among the scanned VST 2 plug-ins")
end
assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "plug-in not added to the track")
local insert = proc:to_insert()
local plugin = insert:plugin(0)
out("plugin_name", plugin:name())
out("plugin_maker", plugin:maker())
out("plugin_unique_id", plugin:unique_id())
out("insert_inputs", insert:input_streams():n_audio())
out("insert_outputs", insert:output_streams():n_audio())
out("latency", proc:signal_latency())
-- The parameters are the plug-in's controls (of an LV2 plug-in, its control ports but
-- the latency port); the insert's parameter calls count the control inputs.
local index, count, inputs = {}, 0, 0
for i = 0, plugin:parameter_count() - 1 do
  local label = plugin:parameter_label(i)
  if plugin:parameter_is_control(i) and not (lv2 and label == "Latency") then
    out("parameter_" .. count, label)
    count = count + 1
    if plugin:parameter_is_input(i) then index[label] = inputs; inputs = inputs + 1 end
  end
end
out("parameter_count", count)
assert(index["Threshold"] and index["Mode"], "no Threshold or Mode parameter")

step("record")
-- Both inputs of the track auto-connect to the backend's capture ports, which carry the
-- generated test signal.
-- The connection is made by Ardour's auto-connect thread, so wait for it.
for i = 0, 1 do
  local port, waited = track:input():audio(i), 0
  while not port:connected() and waited < 10 do sleep(0.1); waited = waited + 0.1 end
  assert(port:connected(), "track input " .. i .. " not connected")
end
track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record(false)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
-- Under emulation on a busy machine the backend completes fewer cycles than real time
-- asks, so the take is measured in transport samples, not in seconds of waiting.
local wanted, waited = seconds * Session:nominal_sample_rate(), 0
while Session:transport_sample() < wanted and waited < 20 * seconds do sleep(0.1); waited = waited + 0.1 end
out("transport_sample", Session:transport_sample())
out("recording", Session:actively_recording())
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
local waited = 0
while Session:transport_rolling() and waited < 20 do sleep(0.1); waited = waited + 0.1 end
assert(not Session:transport_rolling(), "transport did not stop")
Session:disable_record(false, false)
track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
-- The captured files become a region once the butler has written them out (slow under
-- emulation), so wait for it.
local regions, waited = track:playlist():region_list(), 0
while regions:size() == 0 and waited < 60 do
  sleep(0.2); waited = waited + 0.2
  regions = track:playlist():region_list()
end
out("regions", regions:size())
assert(regions:size() >= 1, "nothing recorded")
local region_start, region_end
for r in regions:iter() do
  out("region_start", r:position():samples())
  out("region_length", r:length():samples())
  region_start, region_end = r:position():samples(), r:position():samples() + r:length():samples()
end
-- The session range follows the recorded region, a moment later under emulation.
local range = Session:locations():session_range_location()
waited = 0
while (not range or range:_end():samples() < region_end) and waited < 30 do
  sleep(0.2); waited = waited + 0.2
  range = Session:locations():session_range_location()
end
assert(range, "no session range")
local from, to = range:start():samples(), range:_end():samples()
out("range_start", from)
out("range_end", to)

local function set(name, value)
  assert(ARDOUR.LuaAPI.set_plugin_insert_param(insert, index[name], value), "setting " .. name .. " refused")
end
local function get(name) return ARDOUR.LuaAPI.get_plugin_insert_param(insert, index[name], false) end

local function export(name)
  step("export " .. name)
  local e = Session:simple_export()
  assert(e:set_preset(preset_id), "export preset " .. preset_id .. " not found")
  e:set_folder(export_dir)
  e:set_name(name)
  e:set_range(from, to)
  assert(e:check_outputs(), "export has no outputs")
  assert(e:run_export(), "export " .. name .. " failed")
  out("export_" .. name, export_dir .. "/" .. name .. ".wav")
end

-- VST 2 takes normalised values: Threshold spans -40..0 dB (0.25 is -30 dB), Mode 1 is
-- Limit. LV2 takes the ports' plain values.
local limit, zero_db, minus_30_db = 1.0, 1.0, 0.25
if lv2 then limit, zero_db, minus_30_db = 1, 0, -30 end
set("Mode", limit)
set("Threshold", zero_db)
export("threshold-0dB")
set("Threshold", minus_30_db)
out("saved_threshold", get("Threshold"))
out("saved_mode", get("Mode"))

step("save")
assert(Session:save_state("", false, false, false, false, false) == 0, "session not saved")
out("saved", Session:path() .. "/" .. Session:snap_name() .. ".ardour")
step("done")
