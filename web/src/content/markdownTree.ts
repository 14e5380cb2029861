// Draws Markdown that is already parsed. A streamed answer's growing block is parsed once per
// delta to find where its blocks end (markdownBlocks.ts); drawing that same tree spares the
// renderer a second parse of the block, and a pipeline set up once spares it the set-up of the
// plugins on every delta.
//
// The steps after the parse are the renderer's own (react-markdown's): the tree becomes HTML
// elements with raw HTML kept as raw nodes, the raw nodes are dropped, every URL attribute goes
// through the default URL filter, and the elements become React elements with the given
// components. A tree drawn here is therefore drawn exactly as the renderer draws its text.

import type { Root as HastRoot } from 'hast';
import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime';
import { urlAttributes } from 'html-url-attributes';
import type { Root as MdastRoot } from 'mdast';
import type { ReactElement } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import { defaultUrlTransform, type Options } from 'react-markdown';
import remarkRehype from 'remark-rehype';
import { unified, type PluggableList } from 'unified';
import { visit } from 'unist-util-visit';

export interface TreeRendererOptions {
  remarkRehypeOptions?: Options['remarkRehypeOptions'];
  rehypePlugins?: PluggableList;
  components?: Partial<Components>;
}

export type TreeRenderer = (tree: MdastRoot) => ReactElement;

/** A renderer of parsed Markdown with the given options, set up once for all the trees it draws. */
export function treeRenderer(options: TreeRendererOptions): TreeRenderer {
  const toHtml = unified()
    .use(remarkRehype, { ...options.remarkRehypeOptions, allowDangerousHtml: true })
    .use(options.rehypePlugins ?? [])
    .freeze();
  return (tree) => {
    const html = toHtml.runSync(tree) as HastRoot;
    visit(html, (node, index, parent) => {
      if (node.type === 'raw' && parent && typeof index === 'number') {
        parent.children.splice(index, 1);
        return index;
      }
      if (node.type === 'element') {
        for (const key in urlAttributes) {
          if (!Object.hasOwn(urlAttributes, key) || !Object.hasOwn(node.properties, key)) continue;
          const test = urlAttributes[key];
          if (test === null || test.includes(node.tagName)) {
            node.properties[key] = defaultUrlTransform(String(node.properties[key] || ''));
          }
        }
      }
      return undefined;
    });
    return toJsxRuntime(html, {
      Fragment,
      components: options.components,
      ignoreInvalidStyle: true,
      jsx,
      jsxs,
      passKeys: true,
      passNode: true,
    });
  };
}
