/*
 * Holds the console's look and its one piece of browser code as raw string literals compiled into
 * the program. console_server.cpp returns them unchanged from /estatico/console.css and
 * /estatico/console.js. The class names here must match the ones written into the HTML there, so a
 * rename has to be made on both sides.
 */
#pragma once

// The console's own style sheet and script, served by the program itself
// (the pages load nothing from elsewhere, and the Content-Security-Policy
// allows nothing else).  The script only shows each <time> in the viewer's
// time zone; every page works without it.

namespace cvb::console {

// Some of these classes are picked per row while the HTML is built: a silent installation gets
// tr.silenciosa, and a service state other than "executando" gets servico-parado. The text must
// not contain the closing delimiter )css", which would end the literal early.
inline constexpr const char* kConsoleCss = R"css(
body { font-family: system-ui, sans-serif; margin: 0; color: #1d2733; background: #f5f7fa; }
header { display: flex; align-items: center; justify-content: space-between; padding: .6em 1.2em;
  background: #173b5c; color: #fff; }
header a { color: #fff; text-decoration: none; margin-right: 1em; }
.marca { font-weight: 600; }
nav form.sair { display: inline; margin-left: 1em; }
main { padding: 1em 1.2em; }
h1 { font-size: 1.35em; }
.contagens { display: flex; flex-wrap: wrap; gap: .6em; margin-bottom: .4em; }
.contagem { display: block; padding: .6em .9em; background: #fff; border: 1px solid #c9d3de;
  border-radius: 6px; color: #1d2733; text-decoration: none; min-width: 9em; }
.contagem b { display: block; font-size: 1.6em; }
.contagem.alerta { border-color: #c0392b; background: #fdf0ee; }
.limiar, footer { color: #5b6b7b; font-size: .85em; }
footer { padding: 1em 1.2em; }
form.filtros { display: flex; flex-wrap: wrap; gap: .5em 1em; align-items: end; margin: 1em 0;
  padding: .7em; background: #fff; border: 1px solid #dde3ea; border-radius: 6px; }
form.filtros label { display: flex; flex-direction: column; font-size: .85em; }
form.filtros input { width: 9em; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border-bottom: 1px solid #e3e8ee; padding: .35em .5em; text-align: left;
  font-size: .9em; vertical-align: top; }
th a { color: inherit; }
tr.silenciosa td { background: #fff4e0; }
td.servico-parado, .estado-aberta { color: #b03a2e; font-weight: 600; }
.estado-atendida { color: #1e7e34; font-weight: 600; }
.idade, .nada { color: #6c7a89; }
table.detalhe { width: auto; }
.paginas { margin: .8em 0; }
.erro { color: #b03a2e; font-weight: 600; }
a.botao, button { background: #173b5c; color: #fff; border: 0; border-radius: 4px;
  padding: .45em .9em; text-decoration: none; cursor: pointer; font: inherit; }
form.entrar { display: flex; flex-direction: column; gap: .6em; max-width: 20em; }
form.entrar label { display: flex; flex-direction: column; }
)css";

// The server's own text moves to the tooltip before it is replaced, so the original value stays
// readable. A datetime that does not parse gives NaN from getTime and leaves the element as the
// server wrote it.
inline constexpr const char* kConsoleJs = R"js(
"use strict";
document.addEventListener("DOMContentLoaded", function () {
  var times = document.querySelectorAll("time[datetime]");
  for (var i = 0; i < times.length; i++) {
    var d = new Date(times[i].getAttribute("datetime"));
    if (!isNaN(d.getTime())) {
      times[i].title = times[i].textContent;
      times[i].textContent = d.toLocaleString("pt-BR");
    }
  }
});
)js";

}  // namespace cvb::console
