// The rules that the page shares with the connector, so that a card's preview shows what the
// connector would run: the international form of a number, the encoding of a value put into a URL,
// placeholder expansion and the Windows command line; and the page's own line of arguments. Pure
// functions of their arguments; Node loads this file too, for the tests of rules_cases.json that
// the connector's tests read as well.

// --- Arguments as one line of text -------------------------------------------------------------
// White space separates arguments. A double-quoted part keeps its spaces and may sit inside a
// word; within it a doubled quote stands for one quote. Backslashes are plain characters, so
// Windows paths are written as they are. An unclosed quote runs to the end of the line.
function parseArgs(text) {
  const out = [];
  let cur = null;
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (/\s/.test(c)) {
      if (cur !== null) out.push(cur);
      cur = null;
      i++;
    } else if (c === '"') {
      cur = cur === null ? '' : cur;
      for (i++; i < text.length; i++) {
        if (text[i] !== '"') { cur += text[i]; continue; }
        if (text[i + 1] !== '"') { i++; break; }
        cur += '"';
        i++;
      }
    } else {
      cur = (cur === null ? '' : cur) + c;
      i++;
    }
  }
  if (cur !== null) out.push(cur);
  return out;
}

// The line that parseArgs reads back as exactly this list.
function formatArgs(list) {
  return list.map((a) => {
    const s = String(a);
    return s !== '' && !/[\s"]/.test(s) ? s : '"' + s.replace(/"/g, '""') + '"';
  }).join(' ');
}

// --- What an action would start ------------------------------------------------------------
// text without the leading and trailing characters of Unicode's White_Space, as the connector
// trims: String.prototype.trim also takes U+FEFF and leaves U+0085.
const WHITE_SPACE_ENDS = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
function trimSpace(text) {
  return text.replace(WHITE_SPACE_ENDS, '');
}

// The code that a default country setting stands for: trimmed, one leading "+" removed.
function defaultCountry(setting) {
  return trimSpace(setting).replace(/^\+/, '');
}

// number in international form: "00" and, with a country code, a national "0" become "+".
function toE164(number, country) {
  const digits = trimSpace(number).replace(/[ .\-()]/g, '');
  if (digits === '' || digits[0] === '+') return digits;
  if (digits.startsWith('00')) return '+' + digits.slice(2);
  if (digits[0] === '0' && country !== '') return '+' + country + digits.slice(1);
  return digits;
}

// Inserted values are percent-encoded in URLs: the unreserved characters stay, every other UTF-8
// byte becomes %XX.
function urlEncode(value) {
  let out = '';
  for (const b of new TextEncoder().encode(value)) {
    const c = String.fromCharCode(b);
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// template with the call's values in place of {number}, {name} and {e164}, in one pass.
function expand(template, call, country, encode) {
  const values = { number: call.number, name: call.name, e164: toE164(call.number, country) };
  return template.replace(/\{(number|name|e164)\}/g, (m, k) => (encode ? urlEncode(values[k]) : values[k]));
}

// One element of a Windows command line, as the C run-time splits it back.
function winArg(s) {
  if (s === '') return '""';
  if (!/[ \t"\\]/.test(s)) return s;
  const open = /[ \t]/.test(s);
  let out = open ? '"' : '';
  let slashes = 0;
  for (const ch of s) {
    if (ch === '\\') { slashes++; continue; }
    out += ch === '"' ? '\\'.repeat(2 * slashes + 1) + '"' : '\\'.repeat(slashes) + ch;
    slashes = 0;
  }
  return out + '\\'.repeat(open ? 2 * slashes : slashes) + (open ? '"' : '');
}

// The command line that starts program with args, as the connector writes it.
function commandLine(program, args) {
  return [program].concat(args).map(winArg).join(' ');
}

// In the page this file shares the script with the rest; in Node it is a module.
if (typeof module !== 'undefined') {
  module.exports = { parseArgs, formatArgs, trimSpace, defaultCountry, toE164, urlEncode, expand, winArg, commandLine };
}
