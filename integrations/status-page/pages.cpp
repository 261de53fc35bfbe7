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
th{background:#eee}.running{color:#070}.dropped,.stopped{color:#b00}.throttled{color:#b60}
#live{font-size:.85em;color:#666}.bad{color:#b00}pre{background:#fff;border:1px solid #ddd;padding:.5em;margin:0;max-height:18em;overflow:auto}
</style></head><body>
<h1>vuDezova <span id="core"></span></h1>
<div id="live">connecting&hellip;</div>
<h2>Memory</h2>
<div>Resident memory: <b id="resident">?</b>; throttling: <b id="throttling">?</b>; throttling enabled: <span id="enabled">?</span></div>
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
function render(s){
  document.getElementById('core').textContent=s.core;
  document.getElementById('resident').textContent=(s.residentBytes/1048576).toFixed(1)+' MiB';
  const t=document.getElementById('throttling');t.textContent=s.throttling?'on':'off';t.className=s.throttling?'bad':'';
  document.getElementById('enabled').textContent=s.throttlingEnabled===null?'unknown':(s.throttlingEnabled?'yes':'no');
  rows('plugins',s.plugins,p=>'<tr><td>'+p.id+'</td><td>'+esc(p.file)+'</td><td'+(p.openCode?' class="bad"':'')+'>'+p.openCode+
    '</td><td>'+(p.loadMs??'')+'</td><td>'+(p.openMs??'')+'</td></tr>');
  document.getElementById('failed').innerHTML=s.failed.length?'<p class="bad">Failed to load: '+s.failed.map(esc).join(', ')+'</p>':'';
  rows('streams',s.streams,x=>'<tr data-source="'+x.source+'"><td>'+x.source+'</td><td class="'+x.state+'">'+x.state+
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

std::string StatusPage(const BusSnapshot& s) {
    return std::string(kHead) + "const initial=" + ToJson(s) + ";" + kScript;
}

} // namespace ox::integ
