// Stands for json-schema-faker, which only the rule run.js leaves out uses.
"use strict";
module.exports = new Proxy({}, {
  get() {
    throw new Error("json-schema-faker is not part of the examples rule");
  },
});
