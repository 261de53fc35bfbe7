// The one status page. It renders the JSON document it carries and then
// every document the server-sent event stream brings; no reloads.
#include "routes.h"

namespace ox::integ {

namespace {
const char* const kHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>vuDezova status</title>
<style>
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.2em 0 .4em}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ddd;padding:.25em .6em;text-align:left}
th{background:#eee}.id{color:#777;font-weight:normal}.running{color:#070}.dropped,.stopped{color:#b00}.throttled{color:#b60}
#live{font-size:.85em;color:#666}.bad{color:#b00}pre{background:#fff;border:1px solid #ddd;padding:.5em;margin:0;max-height:18em;overflow:auto}
.plots{display:flex;flex-wrap:wrap;gap:1em}.plot{background:#fff;border:1px solid #ddd;padding:.4em}
.plot h3{font-size:.9em;margin:0 0 .2em;font-weight:600}.axis{font-size:10px;fill:#666}.grid{stroke:#ccc}
.legend span{margin-right:.8em;font-size:.85em}
.cameras{display:flex;flex-wrap:wrap;gap:1em}.camera{background:#fff;border:1px solid #ddd;padding:.5em;width:480px}
.pic{width:480px;height:270px;background:#222;color:#aaa;display:flex;align-items:center;justify-content:center;font-size:.85em}
.pic img{max-width:100%;max-height:100%}.streaming{color:#070}.retrying,.ended,.stopped{color:#b00}.connecting{color:#b60}
.timeline{position:relative;height:18px;background:#eee;margin-top:.3em}.seg{position:absolute;top:2px;bottom:2px;background:#1f77b4;border-right:1px solid #fff}
.seg:hover{background:#d62728}.tl-axis{display:flex;justify-content:space-between;font-size:10px;color:#666}
</style></head><body>
<h1>vuDezova <span id="core"></span></h1>
<div id="live">connecting&hellip;</div>
<h2>Memory</h2>
<div>Resident memory: <b id="resident">?</b>; throttling: <b id="throttling">?</b>; throttling enabled: <span id="enabled">?</span></div>
<div id="cameras-section" hidden><h2>Cameras</h2><div class="cameras" id="cameras"></div></div>
<h2>Last minutes</h2>
<div class="plots">
<div class="plot"><h3>Frame rate</h3><svg id="plot-fps" width="420" height="110" viewBox="0 0 420 110"></svg><div class="legend" id="legend-fps"></div></div>
<div class="plot"><h3>Resident memory</h3><svg id="plot-rss" width="420" height="110" viewBox="0 0 420 110"></svg></div>
</div>
<h2>Plugins</h2>
<table id="plugins"><thead><tr><th>ID</th><th>File</th><th>Open code</th><th>Load ms</th><th>Open ms</th></tr></thead><tbody></tbody></table>
<div id="failed"></div>
<h2>Live streams</h2>
<table id="streams"><thead><tr><th>Source</th><th>State</th><th>Frames/s</th><th>Frames</th></tr></thead><tbody></tbody></table>
<h2>Log</h2>
<pre id="logs"></pre>
<script>
)HTML";

const char* const kScript = R"JS(
function esc(s){return String(s).replace(/[&<>"]/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;'})[c]);}
function rows(id,list,f){document.querySelector('#'+id+' tbody').innerHTML=list.map(f).join('');}
const colors=['#1f77b4','#d62728','#2ca02c','#9467bd','#ff7f0e','#17becf','#8c564b','#e377c2'];
// A small line plot of series [{name,pts:[[t,v]...]}] into an SVG element.
function plot(id,series,fmt){
  const svg=document.getElementById(id),W=420,H=110,L=52,B=16,R=6;
  let t0=Infinity,t1=-Infinity,top=0;
  series.forEach(s=>s.pts.forEach(([t,v])=>{t0=Math.min(t0,t);t1=Math.max(t1,t);top=Math.max(top,v);}));
  if(!(t1>t0)){svg.innerHTML='<text x="'+L+'" y="55" class="axis">collecting&hellip;</text>';return;}
  top=top>0?top*1.15:1;
  const x=t=>(L+(t-t0)/(t1-t0)*(W-L-R)).toFixed(1),y=v=>(H-B-v/top*(H-B-8)).toFixed(1);
  let g='<line class="grid" x1="'+L+'" y1="'+(H-B)+'" x2="'+(W-R)+'" y2="'+(H-B)+'"/>'+
    '<line class="grid" x1="'+L+'" y1="8" x2="'+L+'" y2="'+(H-B)+'"/>'+
    '<text class="axis" x="'+(L-4)+'" y="14" text-anchor="end">'+fmt(top)+'</text>'+
    '<text class="axis" x="'+(L-4)+'" y="'+(H-B)+'" text-anchor="end">0</text>'+
    '<text class="axis" x="'+L+'" y="'+(H-3)+'">'+((t1-t0)/60000).toFixed(1)+' min ago</text>'+
    '<text class="axis" x="'+(W-R)+'" y="'+(H-3)+'" text-anchor="end">now</text>';
  series.forEach((s,i)=>{g+='<polyline fill="none" stroke-width="1.5" stroke="'+colors[i%colors.length]+
    '" data-name="'+esc(s.name)+'" points="'+s.pts.map(([t,v])=>x(t)+','+y(v)).join(' ')+'"><title>'+esc(s.name)+'</title></polyline>';});
  svg.innerHTML=g;
}
// A source as people know it: the camera's configured name, its ID beside.
let cameraNames={};
function shown(id){return cameraNames[id]?cameraNames[id]+' ('+id+')':id;}
function plots(h){
  const fps={};
  h.forEach(p=>{for(const k in p.fps)(fps[k]=fps[k]||[]).push([p.t,p.fps[k]]);});
  const ids=Object.keys(fps).sort();
  plot('plot-fps',ids.map(n=>({name:shown(n),pts:fps[n]})),v=>v.toFixed(0)+'/s');
  document.getElementById('legend-fps').innerHTML=ids.map((n,i)=>'<span style="color:'+colors[i%colors.length]+'">&#9632; '+esc(shown(n))+'</span>').join('');
  plot('plot-rss',[{name:'resident memory',pts:h.map(p=>[p.t,p.rss])}],v=>(v/1048576).toFixed(0)+' MiB');
}
function clock(ms){return new Date(ms).toLocaleTimeString();}
// One card per camera, updated in place: the picture is fetched again only
// when a newer one was taken.
function cameras(list,streams){
  document.getElementById('cameras-section').hidden=!list.length;
  const box=document.getElementById('cameras'),rates={};
  streams.forEach(x=>rates[x.source]=x.fps);
  list.forEach(c=>{
    let card=box.querySelector('[data-camera="'+c.id+'"]');
    if(!card){card=document.createElement('div');card.className='camera';card.dataset.camera=c.id;
      card.innerHTML='<div class="pic"></div><div><b class="name"></b> <span class="id"></span> <span class="state"></span></div><div class="info"></div><div class="recordings"></div>';
      box.appendChild(card);}
    const pic=card.querySelector('.pic');
    if(c.pictureMs&&pic.dataset.taken!=String(c.pictureMs)){pic.dataset.taken=c.pictureMs;
      pic.innerHTML='<img alt="latest key frame of '+esc(c.name)+'" src="/cameras/'+c.id+'/picture.jpg?t='+c.pictureMs+'">';}
    else if(!c.pictureMs)pic.textContent=c.pictureError||'waiting for a key frame';
    card.querySelector('.name').textContent=c.name||c.id;card.querySelector('.id').textContent=c.name?c.id:'';
    const st=card.querySelector('.state');st.textContent=c.state||'?';st.className='state '+c.state;
    card.querySelector('.info').textContent=(c.id in rates?rates[c.id].toFixed(1)+' frames/s, ':'')+
      c.codec+' '+c.width+'\u00d7'+c.height+', '+c.frames+' frames, '+c.refused+' refused';
    const rec=card.querySelector('.recordings'),g=c.segments,key=g.length?g.length+':'+g[g.length-1].end+':'+g[0].start:'0';
    if(rec.dataset.key!=key){rec.dataset.key=key;
      if(!g.length){rec.textContent='no recordings';}
      else{const t0=g[0].start,t1=Math.max(g[g.length-1].end,t0+1),w=t1-t0;
        rec.innerHTML=g.length+' recordings, '+(g.reduce((a,x)=>a+x.bytes,0)/1048576).toFixed(1)+' MiB<div class="timeline">'+
          g.map((x,i)=>'<a class="seg" download href="/cameras/'+c.id+'/segments/'+i+'" style="left:'+((x.start-t0)/w*100).toFixed(3)+
          '%;width:'+Math.max(0.5,(x.end-x.start)/w*100).toFixed(3)+'%" title="'+esc(clock(x.start)+' to '+clock(x.end)+', '+x.frames+
          ' frames, '+(x.bytes/1048576).toFixed(2)+' MiB, '+x.file)+'"></a>').join('')+
          '</div><div class="tl-axis"><span>'+clock(t0)+'</span><span>'+clock(t1)+'</span></div>';}}
  });
}
function render(s){
  cameraNames={};(s.cameras||[]).forEach(c=>{if(c.name)cameraNames[c.id]=c.name;});
  plots(s.history||[]);
  cameras(s.cameras||[],s.streams);
  document.getElementById('core').textContent=s.core;
  document.getElementById('resident').textContent=(s.residentBytes/1048576).toFixed(1)+' MiB';
  const t=document.getElementById('throttling');t.textContent=s.throttling?'on':'off';t.className=s.throttling?'bad':'';
  document.getElementById('enabled').textContent=s.throttlingEnabled===null?'unknown':(s.throttlingEnabled?'yes':'no');
  rows('plugins',s.plugins,p=>'<tr><td>'+p.id+'</td><td>'+esc(p.file)+'</td><td'+(p.openCode?' class="bad"':'')+'>'+p.openCode+
    '</td><td>'+(p.loadMs??'')+'</td><td>'+(p.openMs??'')+'</td></tr>');
  document.getElementById('failed').innerHTML=s.failed.length?'<p class="bad">Failed to load: '+s.failed.map(esc).join(', ')+'</p>':'';
  rows('streams',s.streams,x=>'<tr data-source="'+x.source+'"><td>'+(cameraNames[x.source]?esc(cameraNames[x.source])+' <span class="id">'+x.source+'</span>':x.source)+'</td><td class="'+x.state+'">'+x.state+
    '</td><td>'+x.fps.toFixed(1)+'</td><td>'+x.frames+'</td></tr>');
  document.getElementById('logs').textContent=s.logs.map(l=>new Date(l.time).toISOString().substr(11,12)+' '+l.source+' '+l.text).join('\n');
}
render(initial);
const live=document.getElementById('live');
const es=new EventSource('/events');
es.onopen=()=>{live.textContent='live';};
es.onerror=()=>{live.textContent='disconnected, retrying';};
es.onmessage=e=>{render(JSON.parse(e.data));live.textContent='live, updated '+new Date().toLocaleTimeString();};
</script></body></html>
)JS";
} // namespace

std::string StatusPage(const std::string& document) {
    return std::string(kHead) + "const initial=" + document + ";" + kScript;
}

} // namespace ox::integ
