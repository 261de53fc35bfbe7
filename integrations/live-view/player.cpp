// The player page of one camera. A pure function, any thread.
//
// The page reads the camera's ID (or name) from its own path, asks recordings.json
// and events.json for the window shown (the link's, or the hour up to the
// appliance's now, by its clock rather than the browser's), and draws the recorded
// spans (gaps stay empty), the events as marks, and where it plays. A click
// or a drag's end on the time line, or a click on an event, plays a
// recorded range from that moment: a HEAD request has the range built and
// tells its first packet's wall time, so the video element is set at the
// moment asked for, not at the key frame before it. Ranges are a minute
// long; the next one is built while one plays, and follows at its end.
#include "server.h"

namespace ox::live {

namespace {
// The object in cur stands for the range being played, and play() replaces it on each call;
// comparing want with cur after a wait drops answers that a later click has overtaken.
// X-Recording-Start ties video time to wall time: asked for 12:00:20 with a first packet at
// 12:00:17, the video is set to 3 s. Within 15 s of the range's end, a HEAD request goes out for
// range(cur.to), the same call play() makes when the video ends, so both must form the same URL
// for the early build to help. skew turns the browser's clock into the appliance's.
const char* const kPlayer = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vuDezova player</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
body{font:14px system-ui,sans-serif;margin:1em;background:#f4f4f4;color:#222;max-width:1100px}
h1{font-size:1.3em}h1 .id{color:#777;font-weight:normal}a{color:#036}
video{width:100%;background:#000;aspect-ratio:16/9;display:block}
#bar{display:flex;gap:.4em;align-items:center;margin:.6em 0;flex-wrap:wrap}
#bar button{font:inherit;padding:.2em .6em}#when{margin-left:auto;font-variant-numeric:tabular-nums}
#timeline{position:relative;height:44px;background:#ddd;border:1px solid #aaa;cursor:pointer;user-select:none;touch-action:none}
#timeline .span{position:absolute;top:12px;bottom:0;background:#3a7;min-width:1px}
#timeline .mark{position:absolute;top:0;height:12px;width:7px;margin-left:-3px;background:#d60;border-radius:2px;cursor:pointer}
#cursor,#hover{position:absolute;top:0;bottom:0;width:2px;margin-left:-1px;background:#c00;pointer-events:none}
#hover{background:#0006;display:none}
#scale{display:flex;justify-content:space-between;color:#555;font-size:12px;margin:.2em 0 1em}
#state{color:#b00;min-height:1.2em}
#events{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.6em}
#events li{background:#fff;border:1px solid #ccc;padding:.3em;width:200px;cursor:pointer}
#events img{width:100%;aspect-ratio:16/9;background:#000;display:block;object-fit:cover}
</style></head><body>
<h1><a href="/">Live view</a> &middot; <span id="title">recordings</span></h1>
<video id="video" controls muted playsinline></video>
<div id="bar">
<button data-span="3600000">1 h</button><button data-span="21600000">6 h</button>
<button data-span="86400000">24 h</button><button data-span="604800000">7 d</button>
<button id="earlier">&lsaquo; earlier</button><button id="later">later &rsaquo;</button>
<button id="now">now</button><span id="when"></span></div>
<div id="timeline"><div id="hover"></div><div id="cursor"></div></div>
<div id="scale"><span id="from"></span><span id="to"></span></div>
<p id="state"></p>
<h2>Events</h2><ul id="events"></ul>
<script>
'use strict';
const camera=location.pathname.split('/')[2];
const base='/cameras/'+camera;
const video=document.getElementById('video'),tl=document.getElementById('timeline');
const cursor=document.getElementById('cursor'),hover=document.getElementById('hover');
const state=document.getElementById('state'),when=document.getElementById('when');
const chunkMs=60000; // short enough to be built at once, long enough to play on
let win={from:0,to:0},skew=0,spans=[],events=[],cur=null,follow=true,loads=0;
function iso(ms){return new Date(ms).toISOString();}
function shown(ms){const d=new Date(ms);return d.toLocaleDateString()+' '+d.toLocaleTimeString();}
function el(tag,cls,text){const e=document.createElement(tag);if(cls)e.className=cls;if(text)e.textContent=text;return e;}
function frac(ms){return Math.min(1,Math.max(0,(ms-win.from)/(win.to-win.from)));}
function at(clientX){const r=tl.getBoundingClientRect();return win.from+Math.min(1,Math.max(0,(clientX-r.left)/r.width))*(win.to-win.from);}
function wall(){return cur?cur.start+video.currentTime*1000:NaN;}
async function json(path){
  const r=await fetch(base+path,{cache:'no-store'});
  if(!r.ok)throw new Error(r.status+' '+(await r.text()).trim());
  return r.json();
}
async function load(from,to){
  const q=from?'?from='+iso(from)+'&to='+iso(to):'';
  let s,e;
  try{[s,e]=await Promise.all([json('/recordings.json'+q),json('/events.json'+q)]);}
  catch(x){state.textContent='cannot read the time line: '+x.message;return;}
  win={from:Date.parse(s.from),to:Date.parse(s.to)};
  skew=Date.parse(s.now)-Date.now();
  spans=s.spans.map(p=>({start:Date.parse(p.start),end:Date.parse(p.end)}));
  events=e.events;
  draw();
  tl.dataset.from=win.from;tl.dataset.to=win.to;tl.dataset.loads=++loads;
}
function draw(){
  tl.querySelectorAll('.span,.mark').forEach(n=>n.remove());
  for(const p of spans){
    const d=el('div','span');d.style.left=frac(p.start)*100+'%';
    d.style.width=(frac(p.end)-frac(p.start))*100+'%';d.title=shown(p.start)+' - '+shown(p.end);tl.appendChild(d);
  }
  const list=document.getElementById('events');list.textContent='';
  if(!events.length)list.appendChild(el('li',null,'no event in this window'));
  for(const e of events){
    const t=Date.parse(e.start),go=()=>play(Date.parse(e.play));
    const m=el('div','mark');m.style.left=frac(t)*100+'%';m.title='motion at '+shown(t);m.dataset.start=e.start;
    m.addEventListener('pointerdown',x=>{x.stopPropagation();});
    m.addEventListener('click',x=>{x.stopPropagation();go();});
    tl.appendChild(m);
    const li=el('li');li.dataset.start=e.start;
    if(e.snapshot){const i=el('img');i.loading='lazy';i.alt='motion at '+shown(t);i.src=e.snapshot;li.appendChild(i);}
    li.appendChild(el('div',null,shown(t)+(e.end?' ('+Math.round((Date.parse(e.end)-t)/1000)+' s)':' (going on)')));
    li.addEventListener('click',go);list.appendChild(li);
  }
  document.getElementById('from').textContent=shown(win.from);
  document.getElementById('to').textContent=shown(win.to);
  tick();
}
function tick(){
  const w=wall();
  cursor.style.display=isNaN(w)?'none':'';
  if(!isNaN(w)){cursor.style.left=frac(w)*100+'%';when.textContent=shown(w);}
}
// The range that plays from t: from the next recorded moment, chunkMs long.
function range(t){
  const s=spans.find(p=>p.end>t);
  if(!s)return null;
  if(t<s.start)t=s.start;
  return {t,url:base+'/recording.mp4?from='+iso(t)+'&to='+iso(t+chunkMs)};
}
async function play(at){
  const r0=range(at);
  if(!r0){state.textContent='nothing recorded from '+shown(at)+' on';return;}
  const t=r0.t,url=r0.url;
  state.textContent='loading '+shown(t)+'\u2026';
  const want=cur={url,start:NaN,from:t,to:t+chunkMs};
  let r;
  try{r=await fetch(url,{method:'HEAD',cache:'no-store'});}catch(x){state.textContent=String(x);return;}
  if(want!==cur)return; // another click came first
  if(!r.ok){state.textContent='cannot play '+shown(t)+': '+r.status;cur=null;return;}
  cur.start=Date.parse(r.headers.get('X-Recording-Start'));
  video.addEventListener('loadedmetadata',()=>{
    if(want!==cur)return;
    video.currentTime=Math.max(0,(t-cur.start)/1000);
    video.play().catch(()=>{});state.textContent='';
  },{once:true});
  video.src=url;
}
// The next range is built while this one plays, so the next starts at once.
video.addEventListener('timeupdate',()=>{
  tick();
  if(cur&&!cur.next&&wall()>cur.to-15000){
    const n=range(cur.to);cur.next=true;
    if(n)fetch(n.url,{method:'HEAD',cache:'no-store'}).catch(()=>{});
  }
});
video.addEventListener('ended',()=>{if(cur&&spans.some(p=>p.end>cur.to))play(cur.to);});
let dragging=false;
tl.addEventListener('pointerdown',x=>{dragging=true;tl.setPointerCapture(x.pointerId);hover.style.display='';hover.style.left=frac(at(x.clientX))*100+'%';});
tl.addEventListener('pointermove',x=>{
  const t=at(x.clientX);tl.title=shown(t);
  if(dragging){hover.style.left=frac(t)*100+'%';when.textContent=shown(t);}
});
tl.addEventListener('pointerup',x=>{if(!dragging)return;dragging=false;hover.style.display='none';play(at(x.clientX));});
for(const b of document.querySelectorAll('[data-span]'))
  b.addEventListener('click',()=>{const span=+b.dataset.span,mid=follow?Date.now()+skew:(win.from+win.to)/2;
    follow?load(mid-span,mid):load(mid-span/2,mid+span/2);});
document.getElementById('earlier').addEventListener('click',()=>{const s=win.to-win.from;follow=false;load(win.from-s/2,win.to-s/2);});
document.getElementById('later').addEventListener('click',()=>{const s=win.to-win.from,now=Date.now()+skew;
  const to=Math.min(now,win.to+s/2);follow=to>=now;load(to-s,to);});
document.getElementById('now').addEventListener('click',()=>{const s=win.to-win.from,now=Date.now()+skew;follow=true;load(now-s,now);});
// While the window ends now, it follows the recording as it grows.
setInterval(()=>{if(follow&&!dragging){const s=win.to-win.from,now=Date.now()+skew;load(now-s,now);}},10000);
fetch('/live.json',{cache:'no-store'}).then(r=>r.json()).then(d=>{
  const c=d.cameras.find(c=>c.id===camera||c.name===camera);const t=document.getElementById('title');
  t.textContent=(c?c.name:'camera')+' ';t.appendChild(el('span','id',c?c.id:camera));document.title=t.textContent+' - vuDezova';
}).catch(()=>{});
// A link may name the window (from, to) and the moment to play (at).
const q=new URLSearchParams(location.search),qf=Date.parse(q.get('from')),qt=Date.parse(q.get('to')),qa=Date.parse(q.get('at'));
if(qf<qt)follow=false;
load(qf<qt?qf:0,qt).then(()=>{if(!isNaN(qa))play(qa);});
</script></body></html>
)html";
} // namespace

// The text is the same for each camera and each link, as the script takes both from the address.
// The camera is the third piece when the path is split at its slashes, so the page must be served
// under /cameras/, then the camera, then a last segment. With valid from and to in the query, the
// page shows that window and stops following the recording. Otherwise it sends no times, takes the
// window the server answers with, and reloads it every ten seconds up to the appliance's now,
// except during a drag.
std::string PlayerPage() { return kPlayer; }

} // namespace ox::live
