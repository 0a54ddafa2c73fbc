"use strict";
// The main window.
const { invoke } = window.__HOST__.core;
