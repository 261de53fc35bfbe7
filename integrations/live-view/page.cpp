// The live view's page and its JSON document. Pure functions, any thread.
//
// The page asks /live.json for the cameras, then for each one whose codec
// the browser can play (MediaSource.isTypeSupported) streams its live.mp4
// with fetch into a SourceBuffer. It starts at the key frame it is sent,
// stays near the live edge, keeps the last half minute, and reconnects when
// the stream ends (new parameters, a restart). A codec it cannot play
// shows the camera's latest picture from the status page, and says why.
#include "clips.h"
#include "json.h"
#include "server.h"
#include "timeline.h"

#include <cstdio>
#include <cstring>

namespace ox::live {

// Gives a camera the form that the JSON carries and the pages put into their URLs: 0x and eight
// lower-case hex digits, padded with zeros, so 26 becomes 0x0000001a. The player page compares
// this text as a string with the one in its own path, so a change of case or width would stop it
// finding the camera's name.
std::string CameraId(uint32_t id) {
    // The text always takes ten characters and a terminating zero, eleven of the sixteen bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", id);
    return text;
}

namespace {
// A SourceBuffer takes one operation at a time, so pump does at most one remove or append and each
// updateend calls it again for the next piece. Once playback is over 30 s past the buffer's start,
// the old part goes: start 14 and currentTime 45 remove 0 to 35. The flag named over makes again()
// act once per connection, however many of the error, the fetch and the read loop report an end;
// without it several reconnects would run in one box. The script reads the keys LiveJson writes,
// so rename them in both.
const char* const kPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vuDezova live view</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
body{font:14px system-ui,sans-serif;margin:1em;background:#f4f4f4;color:#222}
h1{font-size:1.3em}#cameras{display:flex;flex-wrap:wrap;gap:1em}
.camera{background:#fff;border:1px solid #ccc;padding:.6em;width:640px}
.camera h2{font-size:1em;margin:0 0 .4em}.camera h2 a{font-weight:normal;color:#036}.camera .id{color:#777;font-weight:normal}
video,.camera img{width:100%;background:#000;aspect-ratio:16/9;display:block}
.why{color:#b00;margin:.4em 0 0}.state{color:#777;margin:.4em 0 0}
</style></head><body>
<h1>Live view</h1><div id="cameras">loading&hellip;</div>
<script>
'use strict';
const names={h264:'H.264',hevc:'H.265',mjpeg:'Motion JPEG',mpeg4:'MPEG-4 Part 2'};
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text)e.textContent=text;return e;}
function picture(box,c,d,why){
  box.querySelector('video').remove();
  const img=el('img');img.alt='latest key frame of '+c.name;box.insertBefore(img,box.querySelector('.why'));
  const src=location.protocol+'//'+location.hostname+':'+d.statusPort+'/cameras/'+c.id+'/picture.jpg';
  const load=()=>{img.src=src+'?t='+Date.now();};load();setInterval(load,3000);
  box.querySelector('.why').textContent=why;
}
function play(box,c){
  const video=box.querySelector('video'),state=box.querySelector('.state');
  const mime='video/mp4; codecs="'+c.codecString+'"';
  const ms=new MediaSource();video.src=URL.createObjectURL(ms);
  let over=false,reader=null;
  const again=(what,ms)=>{if(over)return;over=true;state.textContent=what+'; reconnecting';
    if(reader)reader.cancel().catch(()=>{});
    setTimeout(()=>play(box,c),ms||1000);};
  ms.addEventListener('sourceopen',async()=>{
    URL.revokeObjectURL(video.src);
    const sb=ms.addSourceBuffer(mime);const queue=[];let started=false;
    const pump=()=>{
      if(over||sb.updating)return;
      const b=sb.buffered;
      if(b.length&&video.currentTime-b.start(0)>30){sb.remove(0,video.currentTime-10);return;}
      if(!queue.length)return;
      try{sb.appendBuffer(queue.shift());}catch(e){again(String(e));}
    };
    sb.addEventListener('updateend',()=>{
      const b=sb.buffered;
      if(b.length){
        const end=b.end(b.length-1);
        if(!started){started=true;video.currentTime=b.start(0);video.play().catch(()=>{});state.textContent='live';}
        else if(end-video.currentTime>3)video.currentTime=end-0.5; // fell behind: back to the live edge
      }
      pump();
    });
    sb.addEventListener('error',()=>again('the browser refused the stream'));
    try{
      const r=await fetch('/cameras/'+c.id+'/live.mp4',{cache:'no-store'});
      if(!r.ok){again('server: '+r.status+' '+(await r.text()).trim(),r.status==503?5000:2000);return;}
      reader=r.body.getReader();
      for(;;){const {value,done}=await reader.read();if(done||over)break;queue.push(value);pump();}
      again('the stream ended');
    }catch(e){again(String(e));}
  });
}
async function start(){
  const root=document.getElementById('cameras');
  let d;
  try{d=await (await fetch('/live.json',{cache:'no-store'})).json();}
  catch(e){root.textContent='cannot read /live.json: '+e;setTimeout(start,3000);return;}
  root.textContent='';
  if(!d.cameras.length){root.textContent='no camera yet';setTimeout(start,2000);return;}
  for(const c of d.cameras){
    const box=el('section','camera');box.dataset.camera=c.id;
    const h=el('h2',null,c.name+' ');h.appendChild(el('span','id',c.id));box.appendChild(h);
    const rec=el('a','recordings','recordings');rec.href='/cameras/'+c.id+'/player';h.append(' \u00b7 ',rec);
    box.appendChild(el('video'));box.appendChild(el('p','why'));box.appendChild(el('p','state'));
    const v=box.querySelector('video');v.muted=true;v.autoplay=true;v.playsInline=true;
    root.appendChild(box);
    const codec=names[c.codec]||c.codec;
    if(!c.playable)picture(box,c,d,'Not streamable: '+(c.error||'no parameters yet')+'.');
    else if(!window.MediaSource||!MediaSource.isTypeSupported('video/mp4; codecs="'+c.codecString+'"'))
      picture(box,c,d,'This browser cannot play '+codec+' ('+c.codecString+'), and the live view does not transcode: showing the latest key frame instead.');
    else play(box,c);
  }
}
start();
</script></body></html>
)html";
} // namespace

// The page holds no camera data, so the text is the same for each request; the script fetches what
// varies from LiveJson's document.
std::string LivePage() { return kPage; }

// Builds the document by hand in one pass. Free text goes through JsonString, which also supplies
// the quotes; the ID is quoted here because it holds nothing but hex digits and an x. The live
// page depends on id, name, codec, codecString, playable, error and statusPort, and the player
// page on id and name.
std::string LiveJson(const std::vector<CameraView>& cameras, const HubCounts& counts,
                     int statusPort) {
    using integ::JsonString;
    std::string j = "{\"cameras\":[";
    // The comma goes before each camera but the first, so no trailing comma can break the JSON.
    // With no cameras the array is empty, and the page says so and asks again after two seconds.
    bool first = true;
    for (const CameraView& c : cameras) {
        j += first ? "" : ",";
        first = false;
        // The viewers value in this object is the camera's own; the one after the array comes from
        // the hub's counts.
        j += "{\"id\":\"" + CameraId(c.id) + "\",\"name\":" + JsonString(c.name) +
             ",\"codec\":" + JsonString(c.codec) + ",\"codecString\":" + JsonString(c.codecString) +
             ",\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) +
             ",\"playable\":" + (c.playable ? "true" : "false") +
             ",\"error\":" + JsonString(c.error) + ",\"viewers\":" + std::to_string(c.viewers) +
             ",\"gopBytes\":" + std::to_string(c.gopBytes) +
             ",\"fragments\":" + std::to_string(c.fragments) + "}";
    }
    // LatencyJson must return a complete JSON value, as it is put in without quotes. The page
    // joins statusPort to its own host name to build the address of a camera's still picture.
    j += "],\"viewers\":" + std::to_string(counts.viewers) +
         ",\"served\":" + std::to_string(counts.served) +
         ",\"refused\":" + std::to_string(counts.refused) +
         ",\"restarts\":" + std::to_string(counts.restarts) +
         ",\"skipped\":" + std::to_string(counts.skipped) +
         ",\"queuedBytes\":" + std::to_string(counts.queuedBytes) +
         ",\"latency\":" + LatencyJson(counts.latency) +
         ",\"statusPort\":" + std::to_string(statusPort) + "}\n";
    return j;
}

// Matches a path made of the prefix, one camera segment and the given tail, and looks the segment
// up among the known cameras. With the tail /live.mp4, the path /cameras/0x0000001a/live.mp4 has 9
// + 10 + 9 characters, and the middle ten are the camera. An empty tail means the path ends with
// the camera.
bool CameraPath(const std::string& path, const std::string& tail, uint32_t& camera) {
    constexpr std::string_view prefix = "/cameras/";
    // The length test must come first: it leaves at least one character for the camera, and it
    // keeps the unsigned subtractions here and below from wrapping on a short path.
    if (path.size() <= prefix.size() + tail.size() || path.rfind(prefix, 0) != 0 ||
        path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    // A view into path, not a copy, so it is good only while path lives, which covers this call.
    const std::string_view which =
        std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - tail.size());
    // A slash inside means a deeper path than the caller asked for, such as /cameras/a/b/live.mp4,
    // and is refused before the lookup.
    return which.find('/') == std::string_view::npos && KnownCameras().Find(which, camera);
}

// Splits a snapshot's path into its camera and its file name, and leaves the camera part to
// CameraPath with an empty tail. In /cameras/0x0000001a/events/x.jpg the cut is at 19, so the
// first 19 characters name the camera and the file starts at 19 + 8 = 27. The file is written
// before its name is checked, so use it only when the result is true.
bool SnapshotPath(const std::string& path, uint32_t& camera, std::string& file) {
    constexpr std::string_view tail = "/events/";
    // The search starts after the prefix, so the prefix's own last slash cannot begin the match:
    // /cameras/events/x.jpg has no camera segment and is refused.
    const size_t cut = path.find(tail, std::string_view("/cameras/").size());
    if (cut == std::string::npos || !CameraPath(path.substr(0, cut), "", camera))
        return false;
    // Takes everything after the first /events/, further slashes included; SnapshotName decides
    // whether that is an acceptable name.
    file = path.substr(cut + tail.size());
    return SnapshotName(file);
}

// Turns two optional times into a window in microseconds; a null pointer means the time was not
// given. A missing end becomes nowUs, and a missing start becomes one hour before the end. nowUs
// is just that default and no upper limit, so an end in the future passes.
bool TimeWindow(const char* from, const char* to, int64_t nowUs, int64_t maxUs, int64_t& fromUs,
                int64_t& toUs, std::string& error) {
    // Set up front so that each failing return below carries it. It is set on success too, so the
    // caller must go by the result and not by whether error is empty. The hours are a whole-number
    // division: 86400000000 gives 24, and a limit of an hour and a half would read as 1.
    error = "from and to are UTC times as 2026-12-18T20:15:00.000Z, from < to, at most " +
            std::to_string(maxUs / 3600000000) + " hours apart";
    toUs = nowUs;
    if (to && !media::ParseIsoTime(to, toUs))
        return false;
    // Counts back from the end just settled, not from now, so the end has to be read first: an end
    // of 20:15 alone gives 19:15 to 20:15. The int64_t cast matters because 3600000000 does not
    // fit a 32-bit int.
    fromUs = toUs - int64_t(3600) * 1000000;
    if (from && !media::ParseIsoTime(from, fromUs))
        return false;
    // An empty or reversed window is refused, while one exactly maxUs long is accepted.
    return fromUs < toUs && toUs - fromUs <= maxUs;
}

// Reads a single HTTP byte range and has three outcomes. False means there is no usable range,
// with fits left true. True with fits means first to last, both inclusive. True without fits means
// the range is well formed but lies outside the content, and then first and last must not be used.
bool ByteRange(const char* header, uint64_t size, uint64_t& first, uint64_t& last, bool& fits) {
    fits = true;
    if (header == nullptr || std::strncmp(header, "bytes=", 6) != 0)
        return false;
    // Skips the six characters of bytes= matched above.
    const std::string spec = header + 6;
    const size_t dash = spec.find('-');
    // A comma means several ranges, which are treated like no range at all.
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return false;
    auto number = [](const std::string& t, uint64_t& v) {
        // Nineteen digits stay below the 64-bit limit of about 1.8e19, so stoull cannot overflow
        // and throw. The digits-only test also keeps out the signs and leading spaces that stoull
        // would accept.
        if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        v = std::stoull(t);
        return true;
    };
    uint64_t a = 0, b = 0;
    const std::string left = spec.substr(0, dash), right = spec.substr(dash + 1);
    if (left.empty()) { // the last b bytes
        if (!number(right, b) || b == 0)
            return false;
        // With a size of 1000, -200 gives 800 to 999, and -5000 asks for more than there is and
        // gives 0 to 999.
        first = b >= size ? 0 : size - b;
        last = size - 1;
        // For empty content, size - 1 above has wrapped round, and fits tells the caller not to
        // use it.
        fits = size > 0;
        return true;
    }
    // The right side may be empty, as in 500-, which runs to the end; an end before the start
    // makes the header unusable.
    if (!number(left, a) || (!right.empty() && (!number(right, b) || b < a)))
        return false;
    // A start at or past the end cannot be met: with a size of 1000, 1000- lands here. So does any
    // start when size is 0, which keeps size - 1 below from wrapping.
    if (a >= size) {
        fits = false;
        return true;
    }
    first = a;
    // The end is inclusive and is cut to the last byte: with a size of 1000, 900-5000 gives 900 to
    // 999, and 0-99 is exactly 100 bytes.
    last = right.empty() || b >= size ? size - 1 : b;
    return true;
}

} // namespace ox::live
